// SPDX-License-Identifier: LGPL-2.1-or-later
// Measures the plugin against what users do without it (alsa-lib's `file`
// PCM over a `null` slave writing into a FIFO) and against two bounds of a
// plain writer (loops of blocking 4096-byte and 65536-byte writes into a
// FIFO), and prints one Markdown table of figures and ratios. It measures; it
// asserts nothing.
//
//   tarnelo_bench --module PATH [--label NAME] [--module PATH2 --label NAME2]
//                 --shim PATH --probe PATH [options]   (bench/run.sh passes them on)
//
// Every measurement runs a fresh player process (this program re-executed
// with "play", or a real aplay) and a forked reader process on one FIFO. Both
// take their timestamps from CLOCK_MONOTONIC, which is one clock for the
// whole machine. With several modules, each is measured alternately with the
// references in the same run and gets its own columns.
//
// This file reads the command line, runs the sections and prints the table;
// bench.hpp says what the other files hold.
#include "bench.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

namespace {

// Installed as cleanup_hook and also called at the end of orchestrate. Results are ignored because
// some of these files exist only if their section ran. Files go before directories, since rmdir
// removes only empty ones.
void cleanup()
{
	if (!fifo_path.empty())
		unlink(fifo_path.c_str());
	if (!wav_path.empty())
		unlink(wav_path.c_str());
	if (!shared_path.empty())
		unlink(shared_path.c_str());
	for (const char *f : {"/probe.txt", "/trace.txt", "/aplay-file.conf"})
		unlink((work_dir + f).c_str());
	for (std::size_t i = 0; i < modules.size(); ++i)
		unlink((work_dir + "/aplay-plugin" + std::to_string(i) + ".conf").c_str());
	// audio_dir equals work_dir when /dev/shm could not be used; that directory is then left to
	// the last step.
	if (!audio_dir.empty() && audio_dir != work_dir)
		rmdir(audio_dir.c_str());
	if (!work_dir.empty())
		rmdir(work_dir.c_str());
}

// Returns the first executable match in PATH order, or an empty string, which the sections take to
// mean that the tool is not installed.
std::string find_in_path(const char *name)
{
	const char *path = std::getenv("PATH");
	const std::string p = path ? path : "/usr/bin:/bin";
	for (std::size_t at = 0; at <= p.size();) {
		// The last component has no colon after it: find returns npos and min turns that into the
		// string's end. For "/usr/bin:/bin" the ends are 8 and 13, and the next start, 14, stops
		// the loop.
		const std::size_t end = std::min(p.find(':', at), p.size());
		const std::string cand = p.substr(at, end - at) + "/" + name;
		// Empty components, as in "/usr/bin::/bin", are skipped rather than read as the current
		// directory.
		if (end > at && access(cand.c_str(), X_OK) == 0)
			return cand;
		at = end + 1;
	}
	return "";
}

int orchestrate(int argc, char **argv)
{
	double rt_seconds = 6;
	int rt_runs = 3;
	int drain_runs = 100;
	double delay_seconds = 8;
	double strace_seconds = 4;
	i64 main_bytes = 256 << 20;
	i64 sweep_bytes = 128 << 20;
	int reps = 9;
	int sweep_reps = 3;
	int aplay_reps = 5;
	int big_reps = 5;
	std::string only;
	int cpu_a = -1, cpu_b = -1;
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				die("%s needs a value", a.c_str());
			return argv[++i];
		};
		if (a == "--module")
			modules.push_back({value(), ""});
		else if (a == "--label") {
			if (modules.empty())
				die("--label names the --module before it");
			modules.back().label = value();
		} else if (a == "--shim")
			shim_path = value();
		else if (a == "--probe")
			probe_path = value();
		else if (a == "--bare")
			bare_path = value();
		else if (a == "--rt-seconds")
			rt_seconds = std::atof(value().c_str());
		else if (a == "--rt-runs")
			rt_runs = std::atoi(value().c_str());
		else if (a == "--drain-runs")
			drain_runs = std::atoi(value().c_str());
		else if (a == "--delay-seconds")
			delay_seconds = std::atof(value().c_str());
		else if (a == "--strace-seconds")
			strace_seconds = std::atof(value().c_str());
		else if (a == "--reps")
			reps = sweep_reps = aplay_reps = big_reps = std::atoi(value().c_str());
		else if (a == "--cpus") {
			const std::string v = value();
			cpu_a = std::atoi(v.c_str());
			cpu_b = std::atoi(v.c_str() + v.find(',') + 1);
		} else if (a == "--verbose")
			verbose = true;
		else if (a == "--only")
			only = value();
		else
			die("unknown argument %s", a.c_str());
	}
	if (modules.empty() || shim_path.empty() || probe_path.empty())
		die("usage: tarnelo_bench --module PATH [--label NAME] [--module PATH --label NAME] --shim PATH --probe PATH [--bare PATH]"
		    " [--rt-seconds N] [--rt-runs N] [--drain-runs N] [--delay-seconds N] [--strace-seconds N] [--reps N]"
		    " [--only 123456789|new] [--cpus A,B] [--verbose]");
	for (std::size_t i = 0; i < modules.size(); ++i)
		if (modules[i].label.empty())
			modules[i].label = modules.size() == 1 ? "" : std::string(1, static_cast<char>('A' + i));
	if (only == "new")
		only = "6789";
	if (cpu_a < 0) {
		// The last two CPUs this process may use (the first ones tend to take
		// more of the machine's interrupts): the reader and the player each
		// get one, or share the first of them.
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof set, &set) == 0) {
			for (int c = CPU_SETSIZE - 1; c >= 0 && cpu_a < 0; --c) {
				if (!CPU_ISSET(c, &set))
					continue;
				if (cpu_b < 0)
					cpu_b = c;
				else
					cpu_a = c;
			}
		}
	}
	// The reader and the player on two CPUs, as a streaming server and its
	// source usually are; or both on one, where the figure is their joint cost.
	auto two_cpus = [&] {
		reader_cpu = cpu_a;
		player_cpu = cpu_b;
	};
	auto one_cpu = [&] { reader_cpu = player_cpu = cpu_a >= 0 ? cpu_a : cpu_b; };
	char dir[] = "/tmp/tarnelo-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		die("mkdtemp");
	work_dir = dir;
	cleanup_hook = cleanup;
	fifo_path = work_dir + "/fifo";
	if (mkfifo(fifo_path.c_str(), 0600) != 0)
		die("mkfifo");
	// The WAV files on tmpfs: no writeback to disk while measuring.
	char adir[] = "/dev/shm/tarnelo-bench-XXXXXX";
	audio_dir = mkdtemp(adir) != nullptr ? std::string(adir) : work_dir;
	shared_path = work_dir + "/shared";
	{
		const int fd = open(shared_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0 || ftruncate(fd, sizeof(shared_reads)) != 0)
			die("cannot make %s", shared_path.c_str());
		close(fd);
		shared = map_shared(shared_path);
	}
	aplay_path = find_in_path("aplay");
	strace_path = find_in_path("strace");

	{
		const int fd = open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		std::printf("FIFO capacity %d bytes.", fd < 0 ? -1 : fcntl(fd, F_GETPIPE_SZ));
		if (fd >= 0)
			close(fd);
	}
	if (modules.size() > 1) {
		std::printf(" Modules, measured alternately in this run:");
		for (std::size_t i = 0; i < modules.size(); ++i)
			std::printf("%s %s = %s", i ? ";" : "", modules[i].label.c_str(), modules[i].path.c_str());
		std::printf(".");
	}
	std::printf("\n\n");
	two_cpus();
	const unsigned rate = 48000;
	const pcm_shape main_shape{"S16_LE", 2, 4, 1024, 4096};
	const stream_case main_case{main_shape};
	const stream_case aplay_case{{"S16_LE", 2, aplay_frame, aplay_period, aplay_buffer}, true};

	auto want = [&](char section) { return only.empty() || only.find(section) != std::string::npos; };
	const bool have_aplay = !aplay_path.empty();
	if (!have_aplay && (want('6') || want('8')))
		problems.push_back("aplay not found (Debian: alsa-utils): the rows of real aplay are left out");

	// A client at real time on every route, alternately: its CPU, wake-ups and
	// write() calls against file + null's.
	auto realtime_rows = [&](const stream_case &c, const std::string &title, const char *whose) {
		std::vector<cpu_fig> p(modules.size());
		cpu_fig f;
		cpu_fig b;
		cpu_fig bt;
		const bool bare = !bare_path.empty();
		for (int i = 0; i < rt_runs; ++i) {
			for (const route &r : plugin_routes())
				cpu_at_realtime(p[static_cast<std::size_t>(r.module)], r, c, rate, rt_seconds);
			cpu_at_realtime(f, file_route, c, rate, rt_seconds);
			if (bare) {
				cpu_at_realtime(b, bare_route, c, rate, rt_seconds);
				cpu_at_realtime(bt, bare_timer_route, c, rate, rt_seconds);
			}
		}
		row(title, per_module([&](std::size_t i) {
			    return cell{fmt("%.4f s (runs: %s)", p[i].cpu_s_per_min, p[i].each().c_str()),
					fmt("%.2f", p[i].cpu_s_per_min / f.cpu_s_per_min),
					fmt("≤ 1: %s", yes(p[i].cpu_s_per_min <= f.cpu_s_per_min))};
		    }),
		    fmt("file + null: %.4f s (runs: %s)", f.cpu_s_per_min, f.each().c_str()));
		if (bare)
			row(fmt("%s CPU against the bare external plugin's", whose), per_module([&](std::size_t i) {
				    return cell{fmt("%.4f s", p[i].cpu_s_per_min), fmt("%.2f", p[i].cpu_s_per_min / b.cpu_s_per_min),
						fmt("≤ 1: %s", yes(p[i].cpu_s_per_min <= b.cpu_s_per_min))};
			    }),
			    fmt("bare plugin: %.4f s (runs: %s; %.1f wake-ups/s, %.1f write() calls/s)", b.cpu_s_per_min,
				b.each().c_str(), b.wakeups_per_s, b.writes_per_s));
		// The bare plugin fills the FIFO, whose reader's reads then wake it;
		// a position that is the reader's keeps the FIFO from filling, and
		// its waiter wakes on a timer instead.
		if (bare)
			row(fmt("%s CPU against the bare plugin whose position is the reader's, waking on a period clock",
				whose),
			    per_module([&](std::size_t i) {
				    return cell{fmt("%.4f s", p[i].cpu_s_per_min), fmt("%.2f", p[i].cpu_s_per_min / bt.cpu_s_per_min),
						fmt("≤ 1: %s", yes(p[i].cpu_s_per_min <= bt.cpu_s_per_min))};
			    }),
			    fmt("bare plugin, timer waits: %.4f s (runs: %s; %.1f wake-ups/s, %.1f write() calls/s)",
				bt.cpu_s_per_min, bt.each().c_str(), bt.wakeups_per_s, bt.writes_per_s));
		row(fmt("%s wake-ups (voluntary + involuntary context switches) per second", whose),
		    per_module([&](std::size_t i) {
			    return cell{fmt("%.1f", p[i].wakeups_per_s), fmt("%.2f", p[i].wakeups_per_s / f.wakeups_per_s), ""};
		    }),
		    fmt("file + null: %.1f", f.wakeups_per_s));
		row(fmt("%s write() calls per second, refused ones (EAGAIN) included", whose), per_module([&](std::size_t i) {
			    return cell{fmt("%.1f", p[i].writes_per_s), fmt("%.2f", p[i].writes_per_s / f.writes_per_s), ""};
		    }),
		    fmt("file + null: %.1f", f.writes_per_s));
	};

	if (want('1')) {
		progress("1. throughput, unthrottled reader");
		auto section = [&](const char *where) {
			const tp t = throughput(main_case, main_bytes, reps, true);
			row(fmt("1. throughput, unthrottled reader, %s: %lld MiB of S16_LE 2 ch, period 1024 / buffer 4096 "
				"frames, median of %d",
				where, main_bytes >> 20, reps),
			    per_module([&](std::size_t i) {
				    const double p = t.plugin[i].m();
				    return cell{fmt("%.0f MB/s (runs %s)", p, t.plugin[i].range().c_str()),
						fmt("%.2f", p / t.file.m()), fmt("≥ 1.00: %s", yes(p >= t.file.m()))};
			    }),
			    fmt("(a) file + null: %.0f MB/s (runs %s)", t.file.m(), t.file.range().c_str()));
			row(fmt("1. the same, %s, against the write-rule bound", where), per_module([&](std::size_t i) {
				    const double p = t.plugin[i].m();
				    return cell{fmt("%.0f MB/s (runs %s)", p, t.plugin[i].range().c_str()),
						fmt("%.2f", p / t.bound.m()), fmt("≥ 0.80: %s", yes(p >= 0.8 * t.bound.m()))};
			    }),
			    fmt("(b) loop of 4096-byte writes: %.0f MB/s (runs %s)", t.bound.m(), t.bound.range().c_str()));
			row(fmt("1. the same, %s, against the 64 KiB-write bound", where), per_module([&](std::size_t i) {
				    const double p = t.plugin[i].m();
				    return cell{fmt("%.0f MB/s", p), fmt("%.2f", p / t.bound64.m()), ""};
			    }),
			    fmt("(c) loop of 65536-byte writes: %.0f MB/s (runs %s)", t.bound64.m(), t.bound64.range().c_str()));
			// A position that is what the reader has read keeps at most the
			// ring in flight: a FIFO of the ring's size is its bound.
			row(fmt("1. the same, %s, against 4096-byte writes into a FIFO of the ring's size", where),
			    per_module([&](std::size_t i) {
				    const double p = t.plugin[i].m();
				    return cell{fmt("%.0f MB/s", p), fmt("%.2f", p / t.bound_ring.m()), ""};
			    }),
			    fmt("(d) loop of 4096-byte writes into a %u KiB FIFO: %.0f MB/s (runs %s)",
				main_shape.buffer * main_shape.frame / 1024, t.bound_ring.m(), t.bound_ring.range().c_str()));
			if (!t.bare.mbps.empty())
				row(fmt("1. the same, %s, against a bare external plugin", where),
				    per_module([&](std::size_t i) {
					    const double p = t.plugin[i].m();
					    return cell{fmt("%.0f MB/s", p), fmt("%.2f", p / t.bare.m()), ""};
				    }),
				    fmt("(e) the bare external plugin: %.0f MB/s (runs %s; %.2f of (a))", t.bare.m(),
					t.bare.range().c_str(), t.bare.m() / t.file.m()));
			cpu_rows("1.", where, t);
		};
		if (cpu_a >= 0) {
			two_cpus();
			section("reader and player on two CPUs");
		}
		one_cpu();
		section("reader and player sharing one CPU");
		two_cpus();
	}
	if (want('2')) {
		progress("2. CPU at real time");
		// The benchmark's client with 4 KiB periods; aplay with the same
		// ring; a client that waits and writes all that is free (as mpv,
		// with its 200 ms buffer).
		struct rt_client {
			const char *what;
			stream_case c;
		};
		std::vector<rt_client> clients = {
			{"the benchmark's client (one period per blocking write), period 1024 / buffer 4096 frames", main_case},
			{"an mpv-like client (snd_pcm_wait, then one write of all that is free), period 2400 / buffer 9600 "
			 "frames",
			 {{"S16_LE", 2, 4, 2400, 9600}, false, true}}};
		if (have_aplay) {
			clients.push_back({"aplay, period 1024 / buffer 4096 frames", {{"S16_LE", 2, aplay_frame, 1024, 4096}, true}});
			ensure_wav(realtime_bytes(clients.back().c, rate, rt_seconds));
		}
		for (const rt_client &client : clients)
			realtime_rows(client.c,
				      fmt("2. CPU of the playing process per minute of audio, %s (%d runs of %.0f s at real "
					  "time, alternating, scaled)",
					  client.what, rt_runs, rt_seconds),
				      "2. its");
		// What the waits themselves cost at real time, whoever writes: a
		// writer that polls for room and writes non-blocking (as every
		// poll-driven ALSA plugin waits) against one whose blocking write
		// sleeps in the kernel (as file + null does), both in 4096-byte
		// writes into a FIFO of the 4 KiB periods' ring.
		const auto ring = static_cast<int>(main_shape.buffer * main_shape.frame);
		route blocking{route::bound, 0, 4096, ring};
		route polling = blocking;
		polling.polls = true;
		cpu_fig b;
		cpu_fig q;
		for (int i = 0; i < rt_runs; ++i) {
			cpu_at_realtime(q, polling, main_case, rate, rt_seconds);
			cpu_at_realtime(b, blocking, main_case, rate, rt_seconds);
		}
		row(fmt("2. bound: CPU per minute of audio of a loop of 4096-byte writes into a %d KiB FIFO that polls for "
			"room and writes non-blocking (%d runs of %.0f s at real time, alternating, scaled)",
			ring / 1024, rt_runs, rt_seconds),
		    per_module([&](std::size_t) {
			    return cell{fmt("%.4f s (runs: %s; %.1f wake-ups/s)", q.cpu_s_per_min, q.each().c_str(),
					    q.wakeups_per_s),
					fmt("%.2f", q.cpu_s_per_min / b.cpu_s_per_min), ""};
		    }),
		    fmt("the same loop with blocking writes: %.4f s (runs: %s; %.1f wake-ups/s)", b.cpu_s_per_min,
			b.each().c_str(), b.wakeups_per_s));
	}
	if (want('3')) {
		progress("3. drain end");
		std::vector<drain_fig> p;
		for (const route &r : plugin_routes())
			p.push_back(drain_end(r, main_shape, rate, drain_runs));
		const drain_fig f = drain_end(file_route, main_shape, rate, std::min(drain_runs, 50));
		row(fmt("3. drain end (reader's last byte to drain's return), median of %zu runs", p[0].runs),
		    per_module([&](std::size_t i) {
			    return cell{fmt("%.1f ms", p[i].median_ms), fmt("%.2f", p[i].median_ms / 25.0), ""};
		    }),
		    "timer period 25 ms");
		row("3. drain end, 95th percentile", per_module([&](std::size_t i) {
			    return cell{fmt("%.1f ms", p[i].p95_ms), fmt("%.2f", p[i].p95_ms / 25.0),
					fmt("≤ 30 ms: %s", yes(p[i].p95_ms <= 30.0))};
		    }),
		    "timer period 25 ms");
		row("3. drain end, maximum", per_module([&](std::size_t i) {
			    return cell{fmt("%.1f ms", p[i].max_ms), fmt("%.2f", p[i].max_ms / 25.0), ""};
		    }),
		    "timer period 25 ms");
		row(fmt("3. file + null's drain end, median / maximum of %zu runs", f.runs), {},
		    fmt("%.1f / %.1f ms (negative: it returns before the reader has the last byte)", f.median_ms, f.max_ms));
	}
	if (want('4')) {
		progress("4. allocations");
		std::vector<alloc_fig> p;
		for (const route &r : plugin_routes())
			p.push_back(allocations(r, main_shape, rate, 1.0, 5.0));
		const alloc_fig f = allocations(file_route, main_shape, rate, 1.0, 5.0);
		row("4. heap allocations per second of steady streaming (5 s at real time, after 1 s)",
		    per_module([&](std::size_t i) { return cell{fmt("%.2f", p[i].per_s), "", ""}; }),
		    fmt("file + null: %.2f", f.per_s));
		row("4. heap allocations per period", per_module([&](std::size_t i) {
			    return cell{fmt("%.3f", p[i].per_period), "", fmt("0: %s", yes(p[i].per_period == 0.0))};
		    }),
		    fmt("file + null: %.3f", f.per_period));
		row("4. frees per second of steady streaming",
		    per_module([&](std::size_t i) { return cell{fmt("%.2f", p[i].frees_per_s), "", ""}; }),
		    fmt("file + null: %.2f", f.frees_per_s));
		row("4. the counter's own check: allocations while opening and setting up the PCM",
		    per_module([&](std::size_t i) { return cell{fmt("%lld", p[i].setup), "", ""}; }),
		    fmt("file + null: %lld", f.setup));
	}
	if (want('5')) {
		// On one CPU the figure is the whole cost of moving a byte, steady
		// from run to run; across two it depends on who waits for whom.
		one_cpu();
		progress("5. frame sizes");
		// About 4096 bytes per period at every frame size, four periods per buffer.
		const pcm_shape frames[] = {
			{"S16_LE", 1, 2, 2048, 8192},
			{"S24_3LE", 2, 6, 682, 2728},
			{"S32_LE", 8, 32, 128, 512},
			{"FLOAT64_LE", 16, 128, 32, 128},
		};
		for (const auto &s : frames)
			tp_row(fmt("5. throughput on one CPU, %u-byte frames (%s %u ch, period %u / buffer %u frames), median of %d",
				   s.frame, s.format, s.channels, s.period, s.buffer, sweep_reps),
			       throughput({s}, sweep_bytes, sweep_reps), s.period * s.frame);
		progress("5. period sizes up to 4 KiB");
		for (unsigned period = 64; period <= 512; period *= 2) {
			const pcm_shape s{"S32_LE", 2, 8, period, 4 * period};
			tp_row(fmt("5. throughput on one CPU, period %u frames (%u bytes), buffer %u frames, S32_LE 2 ch, median of %d",
				   s.period, s.period * s.frame, s.buffer, sweep_reps),
			       throughput({s}, sweep_bytes, sweep_reps), s.period * s.frame);
		}
		two_cpus();
	}
	if (want('6') && have_aplay) {
		// The real aplay with its own choice of buffer, playing a WAV from
		// tmpfs; the bounds are the same loops as everywhere.
		progress("6. aplay with its default buffer, unthrottled reader");
		const i64 bytes = main_bytes - main_bytes % (aplay_period * aplay_frame);
		ensure_wav(bytes);
		auto section = [&](const char *where) {
			const tp t = throughput(aplay_case, bytes, aplay_reps);
			tp_row(fmt("6. aplay with its default buffer (period %u / buffer %u frames: %u-byte periods), %.0f MB WAV "
				   "of S16_LE 2 ch, unthrottled reader, %s, median of %d",
				   aplay_period, aplay_buffer, aplay_period * aplay_frame, static_cast<double>(bytes) / 1e6, where,
				   aplay_reps),
			       t, aplay_period * aplay_frame);
			cpu_rows("6. aplay:", where, t);
		};
		if (cpu_a >= 0) {
			two_cpus();
			section("reader and player on two CPUs");
		}
		one_cpu();
		section("reader and player sharing one CPU");
		two_cpus();
	}
	if (want('7')) {
		one_cpu();
		progress("7. period sizes from 8 KiB");
		for (unsigned period = 1024; period <= 16384; period *= 2) {
			const pcm_shape s{"S32_LE", 2, 8, period, 4 * period};
			tp_row(fmt("7. throughput on one CPU, period %u frames (%u KiB), buffer %u frames, S32_LE 2 ch, median of %d",
				   s.period, s.period * s.frame / 1024, s.buffer, big_reps),
			       throughput({s}, sweep_bytes, big_reps), s.period * s.frame);
		}
		progress("7. frame sizes with 8 KiB periods");
		// As close to 8192 bytes per period as the frame allows, four periods per buffer.
		const pcm_shape frames[] = {
			{"S16_LE", 1, 2, 4096, 16384},	 {"S24_3LE", 1, 3, 2730, 10920}, {"S24_3LE", 2, 6, 1365, 5460},
			{"S32_LE", 8, 32, 256, 1024},	 {"FLOAT64_LE", 16, 128, 64, 256},
		};
		for (const auto &s : frames)
			tp_row(fmt("7. throughput on one CPU, %u-byte frames (%s %u ch, period %u / buffer %u frames: %u-byte "
				   "periods), median of %d",
				   s.frame, s.format, s.channels, s.period, s.buffer, s.period * s.frame, big_reps),
			       throughput({s}, sweep_bytes, big_reps), s.period * s.frame);
		two_cpus();
	}
	if (want('8')) {
		if (have_aplay) {
			progress("8. aplay at real time");
			ensure_wav(realtime_bytes(aplay_case, rate, std::max(rt_seconds, strace_seconds)));
			realtime_rows(aplay_case,
				      fmt("8. CPU of aplay per minute of audio, its default buffer (period %u / buffer %u frames), "
					  "%d runs of %.0f s at real time, alternating, scaled",
					  aplay_period, aplay_buffer, rt_runs, rt_seconds),
				      "8. aplay's");
		}
		if (strace_path.empty()) {
			problems.push_back("strace not found (Debian: strace): the rows of system calls are left out");
		} else {
			progress("8. system calls at real time (strace passes)");
			struct traced {
				const char *what;
				stream_case c;
			};
			std::vector<traced> cases = {{"own client, period 1024 / buffer 4096 frames (4 KiB periods)", main_case}};
			if (have_aplay)
				cases.push_back({"aplay with its default buffer", aplay_case});
			for (const auto &tc : cases) {
				std::vector<syscall_fig> p;
				for (const route &r : plugin_routes())
					p.push_back(syscalls_at_realtime(r, tc.c, rate, strace_seconds));
				const syscall_fig f = syscalls_at_realtime(file_route, tc.c, rate, strace_seconds);
				row(fmt("8. system calls per second at real time, %s: all (a separate, untimed pass of %.0f s under "
					"strace -f)",
					tc.what, strace_seconds),
				    per_module([&](std::size_t i) {
					    return cell{fmt("%.1f", total_calls(p[i])), safe_ratio(total_calls(p[i]), total_calls(f)),
							""};
				    }),
				    fmt("file + null: %.1f", total_calls(f)));
				row(fmt("8. the same by call (failed ones by error)"),
				    per_module([&](std::size_t i) { return cell{by_call(p[i]), "", ""}; }),
				    "file + null: " + by_call(f));
			}
		}
	}
	if (want('9')) {
		progress("9. delay and latency");
		two_cpus();
		const unsigned buffers[] = {4800, 24000};
		for (unsigned buffer : buffers) {
			const pcm_shape s{"S16_LE", 2, 4, buffer / 4, buffer};
			std::vector<delay_fig> p;
			for (const route &r : plugin_routes())
				p.push_back(delay_run(r, s, rate, delay_seconds, 2.0));
			const delay_fig f = delay_run(file_route, s, rate, delay_seconds, 2.0);
			const double ms_per_frame = 1000.0 / rate;
			const std::string shape = fmt("buffer %u ms / period %u ms", buffer * 1000 / rate, buffer / 4 * 1000 / rate);
			auto delay_text = [&](const delay_fig &d) {
				return fmt("%.0f / %.0f frames (%.2f / %.2f ms; signed median %+.0f)", d.err_med_abs, d.err_max_abs,
					   d.err_med_abs * ms_per_frame, d.err_max_abs * ms_per_frame, d.err_med);
			};
			row(fmt("9. snd_pcm_delay's error against frames written − frames the reader has read, %s: median / "
				"maximum absolute error of the samples after 2 s of %.0f s (plugin: %lld samples, file + null: %lld)",
				shape.c_str(), delay_seconds, static_cast<long long>(p[0].samples), static_cast<long long>(f.samples)),
			    per_module([&](std::size_t i) {
				    return cell{delay_text(p[i]), safe_ratio(p[i].err_med_abs, f.err_med_abs), ""};
			    }),
			    "file + null: " + delay_text(f));
			row(fmt("9. latency, a frame's snd_pcm_writei return to its read by the real-time reader, %s: median / "
				"95th percentile",
				shape.c_str()),
			    per_module([&](std::size_t i) {
				    return cell{fmt("%.1f / %.1f ms", p[i].lat_med_ms, p[i].lat_p95_ms),
						safe_ratio(p[i].lat_med_ms, f.lat_med_ms), ""};
			    }),
			    fmt("file + null: %.1f / %.1f ms", f.lat_med_ms, f.lat_p95_ms));
			row(fmt("9. the reader's short reads (fewer bytes than asked, between the first and the last byte), %s, "
				"%.0f s",
				shape.c_str(), delay_seconds),
			    per_module([&](std::size_t i) { return cell{fmt("%lld", p[i].short_reads), "", ""}; }),
			    fmt("file + null: %lld", f.short_reads));
		}
	}

	print_table();
	std::printf("\n");
	if (problems.empty()) {
		std::printf("Every byte played arrived at the reader, on every route and in every run (byte counts");
		if (content_checks != 0)
			std::printf("; the content itself was compared on %d runs of up to 32 MiB", content_checks);
		std::printf(").\n");
	} else {
		for (const auto &p : problems)
			std::printf("- PROBLEM: %s\n", p.c_str());
	}
	cleanup();
	return problems.empty() ? 0 : 1;
}

} // namespace

} // namespace bench

using namespace bench;

// Serves two roles: with "play" first it is the measured player, otherwise it runs the whole
// benchmark. The test comes before orchestrate, which would refuse "play" as an unknown argument.
int main(int argc, char **argv)
{
	char exe[4096];
	// readlink adds no terminating zero, so the path is taken by its returned length.
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		die("readlink /proc/self/exe");
	self_exe.assign(exe, static_cast<std::size_t>(n));
	if (argc > 1 && std::strcmp(argv[1], "play") == 0) {
		// SIGALRM ends a player stuck on the FIFO after 180 s; reader_main sets the same limit for
		// itself.
		alarm(180);
		// Parsing starts at 2 to pass over the program name and "play".
		const kv a = parse_kv(argc, argv, 2);
		return play(a);
	}
	return orchestrate(argc, argv);
}
