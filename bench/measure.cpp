// SPDX-License-Identifier: LGPL-2.1-or-later
// Orchestration: the state of a run, one player and one reader run on the
// FIFO, the routes and the players they use, and the measurements that give
// the table its figures.
#include "bench.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The state of a run, which tarnelo_bench.cpp sets up.
std::string self_exe;
// CPUs for the reader and the player, or -1 to leave them to the scheduler.
int reader_cpu = -1;
int player_cpu = -1;

// A plugin route's module field is an index into this list, and throughput() keeps its plugin
// figures in the same order, so the list must not be reordered or shortened while routes made from
// it are in use.
std::vector<module_info> modules;
std::string shim_path;
std::string probe_path;
std::string work_dir;  // the FIFO, configurations, traces
std::string audio_dir; // generated WAV files (tmpfs where there is one)
std::string fifo_path;
std::string aplay_path;
std::string strace_path;

// Findings that leave the run able to go on, such as a short byte count or differing content, are
// collected here as text. Failures that leave nothing to measure go to die() instead.
std::vector<std::string> problems;
bool verbose = false;
// Counts the runs whose content was compared, whether or not the bytes matched. A mismatch also
// adds an entry to problems.
int content_checks = 0;

const route file_route{route::file};
const route bare_route{route::bare};
// Differs from bare_route in its timer flag, which makes route_name() return "bare-timer" and so
// route_config() add the waits setting.
const route bare_timer_route{route::bare, 0, 0, 0, false, true};
std::string bare_path;

// Stays empty until ensure_wav() has written the file, so that must run before a stream case that
// uses aplay.
std::string wav_path;

// Must point to the mapped block before delay_run(), which clears it and hands it to the reader.
// The player maps the same block by the name in shared_path.
shared_reads *shared = nullptr;
std::string shared_path;

namespace {

// Called in a child after the fork, where pid 0 means the caller itself, so the benchmark's own
// process keeps its affinity. The setting survives execvp. A refused request is ignored and the
// run goes on unpinned.
void pin_to(int cpu)
{
	if (cpu < 0)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	(void)sched_setaffinity(0, sizeof set, &set);
}

// Reads until end of file, which a pipe gives once no process holds its write end. The caller must
// therefore close its own copy first or this blocks for good. An error other than EINTR ends the
// loop like an end of file and returns what was read so far.
std::string slurp(int fd)
{
	std::string s;
	char b[4096];
	for (;;) {
		const ssize_t n = read(fd, b, sizeof b);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		s.append(b, static_cast<std::size_t>(n));
	}
	return s;
}

// A file that cannot be opened gives an empty string. For a player's report, run_case() then stops
// with "player reported nothing".
std::string slurp_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void spit_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::trunc);
	out << text;
	if (!out)
		die("cannot write %s", path.c_str());
}

// Splits at spaces and newlines, then at the first '=' of each item, so "total=8 marks=3,5" gives
// total "8" and marks "3,5". Items without '=' are dropped, and a repeated key keeps its last
// value.
kv parse_line(const std::string &line)
{
	kv out;
	std::size_t at = 0;
	while (at < line.size()) {
		std::size_t end = line.find_first_of(" \n", at);
		if (end == std::string::npos)
			end = line.size();
		const std::string item = line.substr(at, end - at);
		const std::size_t eq = item.find('=');
		if (eq != std::string::npos)
			out[item.substr(0, eq)] = item.substr(eq + 1);
		at = end + 1;
	}
	return out;
}

// An empty string gives an empty list and a trailing comma adds nothing, but an empty item between
// commas counts as 0: "5,,7" gives 5, 0, 7. drain_end() relies on the length to pair two lists.
std::vector<i64> parse_list(const std::string &s)
{
	std::vector<i64> out;
	std::size_t at = 0;
	while (at < s.size()) {
		std::size_t end = s.find(',', at);
		if (end == std::string::npos)
			end = s.size();
		out.push_back(std::strtoll(s.substr(at, end - at).c_str(), nullptr, 10));
		at = end + 1;
	}
	return out;
}

// Runs of spaces give no empty words, and min() turns a search that finds no space into the end of
// the string. Quotes have no special meaning, so an argument cannot contain a space.
std::vector<std::string> split_words(const std::string &w)
{
	std::vector<std::string> out;
	for (std::size_t at = 0; at < w.size();) {
		const std::size_t end = std::min(w.find(' ', at), w.size());
		if (end > at)
			out.push_back(w.substr(at, end - at));
		at = end + 1;
	}
	return out;
}

// A player process: argv, what to add to its environment, and where it
// reports (its standard output, or a file the aplay probe writes).
struct player_cmd {
	std::vector<std::string> argv;
	std::vector<std::pair<std::string, std::string>> env;
	std::string report_file;
	std::string describe() const
	{
		std::string all;
		for (auto &s : argv)
			all += s + " ";
		return all;
	}
};

struct run_out {
	kv player;
	kv reader;
};

// `wrap` runs the player under a tool (strace for the system-call counts);
// without it, TARNELO_BENCH_WRAP="strace -c -o /tmp/p.txt" does the same for
// every player, to find out where its time goes.
run_out run_case(const player_cmd &cmd, const reader_opts &ro, const std::vector<std::string> &wrap = {})
{
	// A report left by an earlier run would otherwise be taken for this one's if the player ended
	// without writing its own.
	if (!cmd.report_file.empty())
		unlink(cmd.report_file.c_str());
	int rpipe[2], ppipe[2];
	if (pipe2(rpipe, O_CLOEXEC) != 0)
		die("pipe2");
	// Text still in stdio buffers would be copied into both children by fork and could come out
	// more than once.
	std::fflush(nullptr);
	// A blocking open of a FIFO for writing waits for a reader, so the two ends have to run at the
	// same time. reader_main() must end the process itself, because a return would carry the child
	// on into the parent's code below.
	const pid_t reader = fork();
	if (reader == 0) {
		close(rpipe[0]);
		pin_to(reader_cpu);
		reader_main(ro, rpipe[1]);
	}
	// With the parent's copy closed, the reader's exit is what ends the slurp() of its report
	// further down.
	close(rpipe[1]);
	// Made after the reader's fork, so that only the player holds its write end.
	if (pipe2(ppipe, O_CLOEXEC) != 0)
		die("pipe2");

	const pid_t player = fork();
	if (player == 0) {
		// The copy on descriptor 1 does not inherit the close-on-exec flag, so the player keeps
		// its standard output while both original pipe ends close at execvp.
		dup2(ppipe[1], 1);
		// A pending alarm survives execvp, so a player stuck for three minutes dies of SIGALRM.
		// The parent then sees that it did not exit normally and stops, rather than waiting for
		// ever.
		alarm(180);
		pin_to(player_cpu);
		for (const auto &[k, v] : cmd.env)
			setenv(k.c_str(), v.c_str(), 1);
		// A wrap given by the caller wins over the environment variable, so the two tools are not
		// stacked.
		std::vector<std::string> all = wrap;
		if (all.empty())
			if (const char *w = std::getenv("TARNELO_BENCH_WRAP"))
				all = split_words(w);
		all.insert(all.end(), cmd.argv.begin(), cmd.argv.end());
		// These pointers lead into the strings of all, which must not be changed or moved between
		// here and execvp.
		std::vector<char *> argv;
		for (auto &s : all)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		// Reached when execvp fails. The non-zero status makes the parent report a failed player,
		// and _exit keeps the child from running the parent's exit handlers.
		_exit(127);
	}
	close(ppipe[1]);
	run_out out;
	// The output is read to its end before waitpid, since a player blocked on a full pipe would
	// never exit while the parent waited for it.
	const std::string said = slurp(ppipe[0]);
	close(ppipe[0]);
	int status = 0;
	waitpid(player, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		// The reader may still be waiting for bytes that will not come, so it is killed and reaped
		// before the benchmark stops.
		kill(reader, SIGKILL);
		waitpid(reader, nullptr, 0);
		die("player failed (%s)", cmd.describe().c_str());
	}
	out.player = parse_line(cmd.report_file.empty() ? said : slurp_file(cmd.report_file));
	if (out.player.empty())
		die("player reported nothing (%s)", cmd.describe().c_str());
	// The reader can still be emptying the FIFO at its own pace after the player has gone. This
	// read waits until it has reported and closed its end.
	out.reader = parse_line(slurp(rpipe[0]));
	close(rpipe[0]);
	waitpid(reader, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die("reader failed");
	return out;
}

// The rate is not passed, so play() uses its default of 48000.
std::vector<std::string> shape_args(const pcm_shape &s)
{
	return {std::string("format=") + s.format, "channels=" + std::to_string(s.channels),
		"period=" + std::to_string(s.period), "buffer=" + std::to_string(s.buffer)};
}

// The chunk is the size of one write(). The pipe size stays 0, which leaves the FIFO at the
// capacity it already has.
const route bound4k{route::bound, 0, 4096};
const route bound64k{route::bound, 0, 65536};

// The player's name of a route that is not a bound.
std::string route_name(const route &r)
{
	if (r.kind == route::plugin)
		return "plugin";
	if (r.kind == route::bare)
		return r.timer ? "bare-timer" : "bare";
	return "file";
}

std::string module_of(const route &r)
{
	if (r.kind == route::plugin)
		return modules[static_cast<std::size_t>(r.module)].path;
	return r.kind == route::bare ? bare_path : "";
}

// The benchmark's own client (or a bound's loop) playing `args`.
player_cmd own_player(const route &r, const std::vector<std::string> &args, bool preload = false)
{
	// The arguments after "play" are the key=value pairs that play() looks up. A bound gets chunk,
	// pipe size and way of waiting, while the other routes get a name that route_config()
	// understands.
	player_cmd c;
	c.argv = {self_exe, "play", "fifo=" + fifo_path};
	if (r.kind == route::bound) {
		c.argv.push_back("route=bound");
		c.argv.push_back("chunk=" + std::to_string(r.chunk));
		if (r.pipe_size != 0)
			c.argv.push_back("pipe_size=" + std::to_string(r.pipe_size));
		if (r.polls)
			c.argv.push_back("wait=poll");
	} else {
		c.argv.push_back("route=" + route_name(r));
		if (r.kind != route::file)
			c.argv.push_back("module=" + module_of(r));
	}
	c.argv.insert(c.argv.end(), args.begin(), args.end());
	// play() looks up the counter's functions at run time in its alloc mode and dies if they are
	// absent, so that mode needs the preload.
	if (preload)
		c.env.push_back({"LD_PRELOAD", shim_path});
	return c;
}

// A real aplay playing a WAV through the route's device, on a configuration
// of its own (no system or user configuration, no hooks), with the probe
// marking its first write and its drain.
player_cmd aplay_player(const route &r, const std::string &wav, i64 frames, const pcm_shape &ring, bool marks = false)
{
	// The module's index keeps the configurations of several plugin builds apart: module 1 gets
	// aplay-plugin1.conf.
	const std::string tag = route_name(r) + (r.kind == route::plugin ? std::to_string(r.module) : "");
	const std::string conf = work_dir + "/aplay-" + tag + ".conf";
	spit_file(conf, route_config(route_name(r), fifo_path, module_of(r)));
	player_cmd c;
	c.argv = {aplay_path, "-q", "-D", "bench"};
	// aplay's own choice unless the case asks for another ring.
	if (ring.period != aplay_period || ring.buffer != aplay_buffer) {
		c.argv.push_back("--period-size=" + std::to_string(ring.period));
		c.argv.push_back("--buffer-size=" + std::to_string(ring.buffer));
	}
	// The WAV is as long as the longest use asked for, so shorter runs are cut here. With 0 frames
	// aplay plays the file to its end.
	if (frames > 0)
		c.argv.push_back("--samples=" + std::to_string(frames));
	c.argv.push_back(wav);
	c.env = {{"ALSA_CONFIG_PATH", conf},
		 {"HOME", work_dir},
		 {"LD_PRELOAD", probe_path},
		 {"TARNELO_BENCH_PROBE_OUT", work_dir + "/probe.txt"}};
	if (marks)
		c.env.push_back({"TARNELO_BENCH_MARKS", "1"});
	// Must be the path given to the probe in TARNELO_BENCH_PROBE_OUT above, since run_case() takes
	// the figures from this file and not from aplay's output.
	c.report_file = work_dir + "/probe.txt";
	return c;
}

i64 wav_bytes = 0;

// A bound has no PCM to open, so even in an aplay case it is played by this program's own loop,
// with the same number of bytes and no format or ring arguments.
player_cmd stream_player(const route &r, const stream_case &c, i64 bytes, bool marks = false)
{
	if (c.aplay && r.kind != route::bound)
		return aplay_player(r, wav_path, bytes / aplay_frame, c.shape, marks);
	std::vector<std::string> args = {"mode=stream", "bytes=" + std::to_string(bytes)};
	if (c.fill)
		args.push_back("fill=1");
	if (r.kind != route::bound) {
		auto sa = shape_args(c.shape);
		args.insert(args.end(), sa.begin(), sa.end());
	}
	if (marks)
		args.push_back("marks=1");
	return own_player(r, args);
}

std::string at_or(const kv &m, const char *key)
{
	const auto it = m.find(key);
	return it == m.end() ? "?" : it->second;
}

// The figures compare like with like only if aplay runs on the ring the case describes. A value
// missing from the report counts as 0 and so shows up as a mismatch, printed as "?".
void check_aplay_choice(const route &r, const stream_case &c, const run_out &out)
{
	if (num(out.player, "period", 0) != c.shape.period || num(out.player, "buffer", 0) != c.shape.buffer)
		problems.push_back(r.name() + " with aplay: it chose period " + at_or(out.player, "period") + " / buffer " +
				   at_or(out.player, "buffer") + " frames rather than " + std::to_string(c.shape.period) +
				   " / " + std::to_string(c.shape.buffer));
}

tp_once throughput_once(const route &r, const stream_case &c, i64 bytes, bool verify)
{
	// aplay fills a short last period with silence, which would give the reader more bytes than it
	// expects, so its runs are cut to whole periods. With 1024 frames of 4 bytes, 1000000 bytes
	// become 999424. Other runs are cut to whole frames.
	bytes -= bytes % (c.aplay ? c.shape.period * aplay_frame : c.shape.frame);
	reader_opts ro;
	ro.path = fifo_path;
	ro.expected = bytes;
	ro.verify = verify;
	const run_out out = run_case(stream_player(r, c, bytes), ro);
	if (c.aplay && r.kind != route::bound)
		check_aplay_choice(r, c, out);
	const char *what = c.aplay ? "aplay" : c.shape.format;
	const i64 total = num(out.reader, "total");
	if (total != bytes)
		problems.push_back(r.name() + " " + what + ": reader got " + std::to_string(total) + " of " +
				   std::to_string(bytes) + " bytes");
	content_checks += verify ? 1 : 0;
	if (verify && num(out.reader, "content_ok") != 1)
		problems.push_back(r.name() + " " + what + ": the bytes read differ from the bytes played");
	// Runs from the player's start to the reader's time, so bytes still in the FIFO when the
	// player ends are paid for too. The results are MB/s (bytes per ns times 1000), CPU ns per
	// byte, and write() calls per 4096 bytes, where 256 calls for 1 MiB give 1.0.
	const i64 span = num(out.reader, "reached_ns") - num(out.player, "start_ns");
	return {static_cast<double>(bytes) * 1e3 / static_cast<double>(span),
		static_cast<double>(num(out.player, "cpu_us")) * 1e3 / static_cast<double>(bytes),
		static_cast<double>(num(out.player, "syscw")) * 4096.0 / static_cast<double>(bytes)};
}

// Reader: 20 ms of audio every 20 ms on an absolute clock. Both clients just
// call snd_pcm_writei in blocking mode and are paced by the FIFO itself: the
// plugin's poll waits for room in it, the file PCM blocks in its write().
reader_opts realtime_reader(const pcm_shape &s, unsigned rate)
{
	reader_opts ro;
	ro.path = fifo_path;
	ro.pace_ns = 20'000'000;
	// At 48000 Hz this is 960 frames, or 3840 bytes with 4-byte frames. The caller still has to
	// set the expected total, which differs from run to run.
	ro.tick_bytes = static_cast<std::size_t>(rate / 50) * s.frame;
	return ro;
}

syscall_fig parse_trace(const std::string &path)
{
	syscall_fig fig;
	std::ifstream in(path);
	std::string line;
	bool inside = false;
	while (std::getline(in, line)) {
		if (line.find("/tarnelo-bench-mark/start") != std::string::npos) {
			inside = true;
			continue;
		}
		if (line.find("/tarnelo-bench-mark/end") != std::string::npos) {
			// True only if the start mark came first. A trace that ends before the end mark leaves
			// ok at its initial value, and the caller reports a missing window.
			fig.ok = inside;
			break;
		}
		if (!inside)
			continue;
		// With -f and -o, strace puts the process id before each line, so the digits and spaces
		// are skipped to reach the call itself.
		std::size_t at = 0;
		while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == ' '))
			++at;
		const std::string rest = line.substr(at);
		// These lines tell of signals and exits, not of system calls.
		if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
			continue;
		std::string name;
		bool resumed = false;
		if (rest.rfind("<... ", 0) == 0) {
			// A call interrupted by another thread's output is split over two lines. From "<...
			// poll resumed>" this takes the word between position 5 and the next space, "poll".
			name = rest.substr(5, rest.find(' ', 5) - 5);
			resumed = true;
		} else {
			name = rest.substr(0, rest.find('('));
		}
		if (name.empty())
			continue;
		// A split call is counted at its first half. The resumed half adds just its error, if it
		// has one, so the call is not counted twice.
		if (!resumed)
			++fig.by_name[name].calls;
		if (rest.find("<unfinished ...>") != std::string::npos)
			continue;
		// Searched from the end because the printed arguments may contain " = " as well. For a
		// line ending in " = -1 EAGAIN (...)" the name kept is "EAGAIN".
		const std::size_t eq = rest.rfind(" = ");
		if (eq != std::string::npos && rest.compare(eq, 6, " = -1 ") == 0) {
			const std::size_t from = eq + 6;
			const std::string err = rest.substr(from, rest.find(' ', from) - from);
			++fig.by_name[name].errors[err];
		}
	}
	return fig;
}

} // namespace

std::vector<route> plugin_routes()
{
	std::vector<route> out;
	for (std::size_t i = 0; i < modules.size(); ++i)
		out.push_back({route::plugin, static_cast<int>(i)});
	return out;
}

// S16_LE 2 ch 48 kHz whose data is the block repeated, so that the reader can
// compare what it gets; made once, as long as the longest use.
void ensure_wav(i64 bytes)
{
	// A file that is already long enough is kept, and a longer request rewrites it from the start.
	// Shorter plays are limited by aplay's --samples.
	if (wav_bytes >= bytes)
		return;
	wav_path = audio_dir + "/play.wav";
	const auto block = make_block();
	FILE *f = std::fopen(wav_path.c_str(), "wb");
	if (f == nullptr)
		die("cannot write %s", wav_path.c_str());
	// Writes the bytes from the lowest up, so the header is little-endian, as WAV requires,
	// whatever the byte order of the machine.
	auto le32 = [&](std::uint32_t v) {
		const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
					    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
		std::fwrite(b, 1, 4, f);
	};
	auto le16 = [&](unsigned v) {
		const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
		std::fwrite(b, 1, 2, f);
	};
	std::fwrite("RIFF", 1, 4, f);
	// The RIFF size leaves out its own first 8 bytes: the header has 44, so 36 remain, plus the
	// data.
	le32(static_cast<std::uint32_t>(36 + bytes));
	std::fwrite("WAVEfmt ", 1, 8, f);
	le32(16);
	le16(1); // PCM
	le16(2);
	le32(48000);
	le32(48000 * aplay_frame);
	le16(aplay_frame);
	le16(16);
	std::fwrite("data", 1, 4, f);
	le32(static_cast<std::uint32_t>(bytes));
	for (i64 done = 0; done < bytes;) {
		const auto n = static_cast<std::size_t>(std::min<i64>(static_cast<i64>(block.size()), bytes - done));
		std::fwrite(block.data(), 1, n, f);
		done += static_cast<i64>(n);
	}
	if (std::fclose(f) != 0)
		die("cannot write %s", wav_path.c_str());
	// Set after the close has succeeded, so the length always stands for a finished file.
	wav_bytes = bytes;
}

// The routes alternate within each repetition so that drifts of the machine
// hit all of them alike; one untimed run of each checks every byte first.
tp throughput(const stream_case &c, i64 bytes, int reps, bool ring_bound)
{
	// Writes 4096 bytes at a time into a FIFO asked to hold as much as the case's ring buffer, so
	// that this bound has a similar amount in flight. The kernel may round the size up.
	const route in_ring{route::bound, 0, 4096, static_cast<int>(c.shape.buffer * c.shape.frame)};
	const i64 check = std::min<i64>(bytes, 32 << 20);
	for (const route &r : plugin_routes())
		throughput_once(r, c, check, true);
	throughput_once(file_route, c, check, true);
	// alsa-lib's external-plugin layer alone, for the plugin's own programs
	// (aplay plays through the plugin or file + null only).
	const bool bare = !bare_path.empty() && !c.aplay;
	if (bare)
		throughput_once(bare_route, c, check, true);
	tp out;
	// Sized before the loop because results are stored by module index.
	out.plugin.resize(modules.size());
	for (int i = 0; i < reps; ++i) {
		std::string line;
		for (const route &r : plugin_routes()) {
			const tp_once o = throughput_once(r, c, bytes, false);
			out.plugin[static_cast<std::size_t>(r.module)].add(o);
			line += std::string(" ") + r.name() + " " + std::to_string(static_cast<int>(o.mbps));
		}
		const tp_once f = throughput_once(file_route, c, bytes, false);
		const tp_once b = throughput_once(bound4k, c, bytes, false);
		const tp_once b64 = throughput_once(bound64k, c, bytes, false);
		out.file.add(f);
		out.bound.add(b);
		out.bound64.add(b64);
		// Without ring_bound, bound_ring stays empty. The same goes for bare when there is no bare
		// module or the case uses aplay.
		if (ring_bound)
			out.bound_ring.add(throughput_once(in_ring, c, bytes, false));
		if (bare)
			out.bare.add(throughput_once(bare_route, c, bytes, false));
		if (verbose)
			std::fprintf(stderr, "bench:   %s %u ch period %u, CPUs %d/%d:%s, file %.0f, bound %.0f, bound64 %.0f MB/s\n",
				     c.aplay ? "aplay" : c.shape.format, c.shape.channels, c.shape.period, reader_cpu,
				     player_cpu, line.c_str(), f.mbps, b.mbps, b64.mbps);
	}
	return out;
}

i64 realtime_bytes(const stream_case &c, unsigned rate, double seconds)
{
	// The cast drops a part frame before the frame size is applied: 2.5 s at 48000 Hz is 120000
	// frames, or 480000 bytes with 4-byte frames.
	i64 bytes = static_cast<i64>(seconds * rate) * c.shape.frame;
	if (c.aplay)
		bytes -= bytes % (c.shape.period * aplay_frame);
	return bytes;
}

// Adds one run to fig, so calling it again with the same fig refines the figures. A fresh fig must
// start with audio_s at 0, which makes the old terms below vanish.
void cpu_at_realtime(cpu_fig &fig, const route &r, const stream_case &c, unsigned rate, double seconds)
{
	const i64 bytes = realtime_bytes(c, rate, seconds);
	reader_opts ro = realtime_reader(c.shape, rate);
	ro.expected = bytes;
	const run_out out = run_case(stream_player(r, c, bytes), ro);
	if (c.aplay)
		check_aplay_choice(r, c, out);
	if (num(out.reader, "total") != bytes)
		problems.push_back(r.name() + " at real time: reader got " + out.reader.at("total") + " of " +
				   std::to_string(bytes) + " bytes");
	const double audio_s = static_cast<double>(bytes / c.shape.frame) / rate;
	const double cpu_s = static_cast<double>(num(out.player, "cpu_us")) / 1e6;
	// Totals over the runs, so the figure is that of one long run.
	const double total = fig.audio_s + audio_s;
	// The old rate is turned back into CPU seconds before adding. With 0.6 s/min over 10 s of
	// audio (0.1 s) and a new run of 0.3 s over 10 s, the sum is 0.4 s in 20 s, or 1.2 s/min.
	fig.cpu_s_per_min = (fig.cpu_s_per_min * fig.audio_s / 60.0 + cpu_s) * 60.0 / total;
	fig.wakeups_per_s = (fig.wakeups_per_s * fig.audio_s + static_cast<double>(num(out.player, "switches"))) / total;
	fig.writes_per_s = (fig.writes_per_s * fig.audio_s + static_cast<double>(num(out.player, "syscw"))) / total;
	// Updated after the three figures, which are weighted by the old length.
	fig.audio_s = total;
	fig.runs.push_back(cpu_s * 60.0 / audio_s);
}

syscall_fig syscalls_at_realtime(const route &r, const stream_case &c, unsigned rate, double seconds)
{
	const i64 bytes = realtime_bytes(c, rate, seconds);
	reader_opts ro = realtime_reader(c.shape, rate);
	ro.expected = bytes;
	const std::string trace = work_dir + "/trace.txt";
	// An old trace must not be parsed as this run's.
	unlink(trace.c_str());
	// The marks are asked for here because parse_trace() counts nothing outside them. Tracing
	// slows the player, so this run gives call counts and the window's length but no CPU figure.
	const run_out out = run_case(stream_player(r, c, bytes, true), ro, {strace_path, "-f", "-qq", "-o", trace});
	syscall_fig fig = parse_trace(trace);
	fig.seconds = static_cast<double>(num(out.player, "end_ns") - num(out.player, "start_ns")) / 1e9;
	if (!fig.ok)
		problems.push_back(r.name() + ": the trace of its system calls has no marked window");
	return fig;
}

alloc_fig allocations(const route &r, const pcm_shape &s, unsigned rate, double warm_s, double window_s)
{
	const i64 warm = static_cast<i64>(warm_s * rate) * s.frame;
	const i64 window = static_cast<i64>(window_s * rate) * s.frame;
	std::vector<std::string> args = {"mode=alloc", "warm_bytes=" + std::to_string(warm),
					 "window_bytes=" + std::to_string(window)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	// Covers both phases, since the warm-up passes through the same FIFO before the counted window
	// begins.
	ro.expected = warm + window;
	const run_out out = run_case(own_player(r, args, true), ro);
	const double allocs = static_cast<double>(num(out.player, "malloc") + num(out.player, "calloc") +
						  num(out.player, "realloc") + num(out.player, "aligned"));
	const double secs = static_cast<double>(num(out.player, "window_ns")) / 1e9;
	const double periods = static_cast<double>(num(out.player, "frames")) / s.period;
	// Allocations per second and per period, then frees per second. The last value is the count
	// from opening and setup, which shows that the counter was at work even when the window has
	// none.
	return {allocs / secs, allocs / periods, static_cast<double>(num(out.player, "free")) / secs,
		num(out.player, "setup")};
}

drain_fig drain_end(const route &r, const pcm_shape &s, unsigned rate, int runs)
{
	// 100 ms of audio per run: it all fits in the FIFO, so the drain starts
	// while the reader still has five 20 ms reads to go.
	const i64 run_bytes = static_cast<i64>(rate / 10) * s.frame;
	std::vector<std::string> args = {"mode=drain", "runs=" + std::to_string(runs),
					 "run_bytes=" + std::to_string(run_bytes)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	ro.expected = run_bytes * runs;
	// One mark per run, so that entry i of the reader's list belongs to the last byte of run i and
	// can be paired with the time drain i returned.
	ro.mark_every = run_bytes;
	const run_out out = run_case(own_player(r, args), ro);
	const auto drained = parse_list(out.player.at("drain_ns"));
	const auto last_byte = parse_list(out.reader.at("marks"));
	if (drained.size() != static_cast<std::size_t>(runs) || last_byte.size() != drained.size())
		die("drain %s: %zu drains, %zu final bytes", r.name().c_str(), drained.size(), last_byte.size());
	std::vector<double> ms;
	// Negative when the drain returned before the reader had taken the last byte, as file + null
	// can do.
	for (std::size_t i = 0; i < drained.size(); ++i)
		ms.push_back(static_cast<double>(drained[i] - last_byte[i]) / 1e6);
	// Needs at least one run, because max_element on an empty list gives nothing to dereference.
	return {median(ms), percentile(ms, 95), *std::max_element(ms.begin(), ms.end()), ms.size()};
}

// The real-time reader here takes 10 ms of audio every 10 ms.
delay_fig delay_run(const route &r, const pcm_shape &s, unsigned rate, double seconds, double warm_s)
{
	i64 frames = static_cast<i64>(seconds * rate);
	// Whole periods, so the player's last write is as long as the others.
	frames -= frames % s.period;
	// Counts from an earlier run would spoil the player's frames-written minus frames-read truth.
	// This has to happen before run_case() starts either process.
	std::memset(static_cast<void *>(shared), 0, sizeof(shared_reads));
	std::vector<std::string> args = {"mode=delay", "frames=" + std::to_string(frames), "shm=" + shared_path,
					 "warm_ms=" + std::to_string(static_cast<i64>(warm_s * 1000))};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro;
	ro.path = fifo_path;
	ro.pace_ns = 10'000'000;
	ro.tick_bytes = static_cast<std::size_t>(rate / 100) * s.frame;
	ro.expected = frames * s.frame;
	ro.shared = shared;
	ro.realtime = true;
	const run_out out = run_case(own_player(r, args), ro);
	if (num(out.reader, "total") != frames * s.frame)
		problems.push_back(r.name() + " delay run: reader got " + out.reader.at("total") + " of " +
				   std::to_string(frames * s.frame) + " bytes");
	delay_fig f;
	// The errors are in frames and the latencies arrive in nanoseconds. Samples and latencies have
	// separate counts because the player collects them separately: one from its delay calls, the
	// other from the reader's record of reads.
	f.samples = num(out.player, "samples");
	f.err_med_abs = std::atof(out.player.at("err_med_abs").c_str());
	f.err_max_abs = std::atof(out.player.at("err_max_abs").c_str());
	f.err_med = std::atof(out.player.at("err_med").c_str());
	f.latency_n = num(out.player, "lat_n");
	f.lat_med_ms = std::atof(out.player.at("lat_med_ns").c_str()) / 1e6;
	f.lat_p95_ms = std::atof(out.player.at("lat_p95_ns").c_str()) / 1e6;
	f.short_reads = num(out.reader, "short_reads");
	return f;
}

} // namespace bench
