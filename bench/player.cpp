// SPDX-License-Identifier: LGPL-2.1-or-later
// The player: this program run again with "play" and key=value arguments, a
// process of its own so that its rusage is the playing process's. It plays
// through the plugin or file + null (or writes a bound's loop) and prints
// what it measured on one line.
#include "bench.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

std::string route_config(const std::string &route, const std::string &fifo, const std::string &module)
{
	if (route == "plugin" || route == "bare" || route == "bare-timer") {
		const std::string type = route == "plugin" ? "tarnelofifo" : "tarnelobare";
		// bare-timer: the bare plugin whose position is the reader's, and
		// whose waiters wait on a timer.
		const std::string waits = route == "bare-timer" ? " waits \"timer\"" : "";
		return "pcm_type." + type + " { lib \"" + module + "\" }\n" + "pcm.bench { type " + type + " fifo \"" + fifo +
		       "\"" + waits + " }\n";
	}
	// What users write today without the plugin.
	return "pcm.null { type null }\n"
	       "pcm.bench { type file slave.pcm \"null\" file \"" +
	       fifo + "\" format \"raw\" }\n";
}

namespace {

snd_pcm_t *open_route(const std::string &text)
{
	snd_config_t *top = nullptr;
	snd_input_t *in = nullptr;
	if (snd_config_top(&top) < 0 || snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())) < 0)
		die("cannot build the configuration");
	int err = snd_config_load(top, in);
	snd_input_close(in);
	snd_pcm_t *pcm = nullptr;
	if (err == 0)
		err = snd_pcm_open_lconf(&pcm, "bench", SND_PCM_STREAM_PLAYBACK, 0, top);
	snd_config_delete(top);
	if (err < 0)
		die("snd_pcm_open: %s", snd_strerror(err));
	return pcm;
}

// RW interleaved, blocking; period and buffer exactly as asked; start once the
// buffer is full and wake for a whole period, as aplay does.
void setup_pcm(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned channels, unsigned rate, snd_pcm_uframes_t period,
	       snd_pcm_uframes_t buffer)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	int err = snd_pcm_hw_params_any(pcm, hw);
	if (err >= 0)
		err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
	if (err >= 0)
		err = snd_pcm_hw_params_set_format(pcm, hw, format);
	if (err >= 0)
		err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
	if (err >= 0)
		err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
	if (err >= 0)
		err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
	if (err >= 0)
		err = snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer);
	if (err >= 0)
		err = snd_pcm_hw_params(pcm, hw);
	if (err < 0)
		die("hw params (%s %u ch, period %lu, buffer %lu): %s", snd_pcm_format_name(format), channels,
		    static_cast<unsigned long>(period), static_cast<unsigned long>(buffer), snd_strerror(err));
	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	err = snd_pcm_sw_params_current(pcm, sw);
	if (err >= 0)
		err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
	if (err >= 0)
		err = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
	if (err >= 0)
		err = snd_pcm_sw_params(pcm, sw);
	if (err < 0)
		die("sw params: %s", snd_strerror(err));
}

// Writes frames from the block, one period per snd_pcm_writei call.
struct feeder {
	const std::vector<unsigned char> &block;
	std::size_t frame;
	snd_pcm_uframes_t period;
	std::size_t pos = 0;
	i64 calls = 0;

	// snd_pcm_wait until avail_min frames are free, then all that is free in
	// one call (as far as the block reaches).
	void fill(snd_pcm_t *pcm, i64 frames)
	{
		while (frames > 0) {
			snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
			if (avail >= 0 && avail < static_cast<snd_pcm_sframes_t>(period) &&
			    snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
				const int err = snd_pcm_wait(pcm, -1);
				if (err < 0)
					die("snd_pcm_wait: %s", snd_strerror(err));
				avail = snd_pcm_avail_update(pcm);
			}
			if (avail < 0)
				die("snd_pcm_avail_update: %s", snd_strerror(static_cast<int>(avail)));
			frames -= put(pcm, std::min<i64>(frames, std::max<snd_pcm_sframes_t>(avail, 1)));
		}
	}

	void write(snd_pcm_t *pcm, i64 frames)
	{
		while (frames > 0)
			frames -= put(pcm, std::min<i64>(frames, static_cast<i64>(period)));
	}

	// One snd_pcm_writei of up to `frames`, as far as the block reaches.
	i64 put(snd_pcm_t *pcm, i64 frames)
	{
		const auto room = static_cast<i64>((block.size() - pos) / frame);
		const snd_pcm_sframes_t n =
			snd_pcm_writei(pcm, block.data() + pos, static_cast<snd_pcm_uframes_t>(std::min(frames, room)));
		++calls;
		if (n < 0)
			die("snd_pcm_writei: %s", snd_strerror(static_cast<int>(n)));
		pos = (pos + static_cast<std::size_t>(n) * frame) % block.size();
		return n;
	}
};

struct usage {
	i64 cpu_us;
	i64 switches;
	i64 write_calls;
};

// write() calls made so far, failed ones included (the kernel's syscw).
i64 write_calls()
{
	i64 n = -1;
	if (FILE *f = std::fopen("/proc/self/io", "r")) {
		char line[128];
		while (std::fgets(line, sizeof line, f))
			if (std::sscanf(line, "syscw: %lld", &n) == 1)
				break;
		std::fclose(f);
	}
	return n;
}

usage usage_now()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return {static_cast<i64>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000 + ru.ru_utime.tv_usec +
			ru.ru_stime.tv_usec,
		static_cast<i64>(ru.ru_nvcsw + ru.ru_nivcsw), write_calls()};
}

// A recognisable system call at each end of the measured window, for a pass
// under strace to cut its trace there (the same marks as bench/aplay_probe.cpp).
void mark(bool on, const char *which)
{
	if (on)
		(void)access(which, F_OK);
}

int play_bound(const kv &a, const std::vector<unsigned char> &block)
{
	const int fd = open(str(a, "fifo").c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		die("open fifo: %s", std::strerror(errno));
	const i64 total = num(a, "bytes");
	const auto chunk = static_cast<std::size_t>(num(a, "chunk", 4096));
	// A FIFO of the size given: the most any writer keeps in flight.
	const i64 pipe_size = num(a, "pipe_size", 0);
	if (pipe_size > 0 && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipe_size)) < 0)
		die("F_SETPIPE_SZ %lld: %s", pipe_size, std::strerror(errno));
	// Or as a poll-driven writer waits (an ALSA plugin's waits are polls):
	// non-blocking writes, and a poll for room whenever the FIFO is full.
	const bool polls = a.count("wait") != 0 && str(a, "wait") == "poll";
	if (polls && fcntl(fd, F_SETFL, O_NONBLOCK) < 0)
		die("F_SETFL: %s", std::strerror(errno));
	const usage u0 = usage_now();
	const i64 t0 = now_ns();
	i64 done = 0;
	std::size_t pos = 0;
	while (done < total) {
		const auto want = static_cast<std::size_t>(std::min<i64>(static_cast<i64>(chunk), total - done));
		const ssize_t n = ::write(fd, block.data() + pos, want);
		if (n < 0 && polls && errno == EAGAIN) {
			pollfd room{fd, POLLOUT, 0};
			if (poll(&room, 1, -1) < 0 && errno != EINTR)
				die("poll: %s", std::strerror(errno));
			continue;
		}
		if (n < 0)
			die("write: %s", std::strerror(errno));
		done += n;
		pos = (pos + static_cast<std::size_t>(n)) % block.size();
	}
	const i64 t1 = now_ns();
	const usage u1 = usage_now();
	close(fd);
	std::printf("start_ns=%lld end_ns=%lld cpu_us=%lld switches=%lld syscw=%lld\n", t0, t1,
		    u1.cpu_us - u0.cpu_us, u1.switches - u0.switches, u1.write_calls - u0.write_calls);
	return 0;
}

// A client writing as fast as blocking writes let it, which asks
// snd_pcm_delay between its writes, each time after a random pause of up to
// half a period (as if it decoded), while the reader counts what it took in
// shared memory. The truth at the instant of each call is frames written
// minus frames read; the reader's record of reads gives each frame's time
// from the return of the snd_pcm_writei that took it to its read.
void play_delay(const kv &a, snd_pcm_t *pcm, feeder &feed, unsigned rate)
{
	shared_reads *sh = map_shared(str(a, "shm"));
	const i64 total = num(a, "frames");
	const i64 warm_ns = num(a, "warm_ms") * 1'000'000;
	const auto frame = static_cast<i64>(feed.frame);
	const auto period = static_cast<i64>(feed.period);
	const i64 period_ns = period * 1'000'000'000 / rate;
	struct written_at {
		i64 t_ns, frames;
	};
	struct sample {
		i64 t_ns, delay, truth;
	};
	std::vector<written_at> writes;
	std::vector<sample> samples;
	writes.reserve(static_cast<std::size_t>(total / period + 2));
	samples.reserve(writes.capacity());
	std::uint32_t seed = 4242;
	i64 written = 0;
	while (written < total) {
		const i64 n = std::min(period, total - written);
		feed.write(pcm, n);
		written += n;
		writes.push_back({now_ns(), written});
		seed = seed * 1664525u + 1013904223u;
		sleep_until_ns(now_ns() + static_cast<i64>(seed >> 8) % (period_ns / 2));
		// Retried while the reader was inside a read(), whose bytes may have
		// left the FIFO before its count shows them; a reader blocked on an
		// empty FIFO takes nothing, so after a few tries the sample stands.
		for (int tries = 0;; ++tries) {
			const i64 s0 = sh->seq.load(std::memory_order_acquire);
			const i64 got = sh->bytes.load(std::memory_order_acquire);
			snd_pcm_sframes_t d = 0;
			const int err = snd_pcm_delay(pcm, &d);
			const i64 t = now_ns();
			const i64 s1 = sh->seq.load(std::memory_order_acquire);
			if ((s1 == s0 && (s0 & 1) == 0) || tries == 20) {
				if (err == 0)
					samples.push_back({t, static_cast<i64>(d), written - got / frame});
				break;
			}
			sleep_until_ns(now_ns() + 100'000);
		}
	}
	const int err = snd_pcm_drain(pcm);
	if (err < 0)
		die("snd_pcm_drain: %s", snd_strerror(err));
	// file + null returns from its drain before the reader has it all.
	for (const i64 until = now_ns() + 10'000'000'000;
	     sh->bytes.load(std::memory_order_acquire) < written * frame && now_ns() < until;)
		sleep_until_ns(now_ns() + 5'000'000);

	std::vector<double> abs_err, signed_err;
	for (const auto &s : samples) {
		if (s.t_ns < writes.front().t_ns + warm_ns)
			continue;
		signed_err.push_back(static_cast<double>(s.delay - s.truth));
		abs_err.push_back(std::fabs(signed_err.back()));
	}
	std::vector<double> latency;
	const i64 reads = std::min<i64>(sh->count.load(std::memory_order_acquire), 1 << 16);
	if (reads > 0) {
		const i64 first_read = sh->rec[0].t_ns;
		for (i64 i = 0; i < reads; ++i) {
			const auto &r = sh->rec[i];
			const i64 last_frame = r.bytes / frame; // the read took frames up to this count
			if (r.t_ns < first_read + warm_ns || last_frame == 0 || last_frame > written)
				continue;
			const auto w = std::lower_bound(writes.begin(), writes.end(), last_frame,
							[](const written_at &x, i64 f) { return x.frames < f; });
			latency.push_back(static_cast<double>(r.t_ns - w->t_ns));
		}
	}
	snd_pcm_close(pcm);
	std::printf("samples=%zu err_med_abs=%.0f err_max_abs=%.0f err_med=%.0f lat_n=%zu lat_med_ns=%.0f "
		    "lat_p95_ns=%.0f written=%lld\n",
		    abs_err.size(), median(abs_err),
		    abs_err.empty() ? 0.0 : *std::max_element(abs_err.begin(), abs_err.end()), median(signed_err),
		    latency.size(), median(latency), percentile(latency, 95), written);
}

} // namespace

int play(const kv &a)
{
	const auto block = make_block();
	const std::string route = str(a, "route");
	if (route == "bound")
		return play_bound(a, block);

	const snd_pcm_format_t format = snd_pcm_format_value(str(a, "format").c_str());
	const auto channels = static_cast<unsigned>(num(a, "channels"));
	const auto period = static_cast<snd_pcm_uframes_t>(num(a, "period"));
	const auto buffer = static_cast<snd_pcm_uframes_t>(num(a, "buffer"));
	const auto rate = static_cast<unsigned>(num(a, "rate", 48000));
	const std::string mode = str(a, "mode");
	const bool marks = num(a, "marks", 0) != 0;
	snd_pcm_t *pcm = open_route(route_config(route, str(a, "fifo"), route == "file" ? "" : str(a, "module")));
	setup_pcm(pcm, format, channels, rate, period, buffer);
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
	feeder feed{block, frame, period};

	if (mode == "stream") {
		const i64 frames = num(a, "bytes") / static_cast<i64>(frame);
		const usage u0 = usage_now();
		const i64 t0 = now_ns();
		mark(marks, "/tarnelo-bench-mark/start");
		if (num(a, "fill", 0) != 0)
			feed.fill(pcm, frames);
		else
			feed.write(pcm, frames);
		const int err = snd_pcm_drain(pcm);
		const i64 t1 = now_ns();
		mark(marks, "/tarnelo-bench-mark/end");
		const usage u1 = usage_now();
		if (err < 0)
			die("snd_pcm_drain: %s", snd_strerror(err));
		snd_pcm_close(pcm);
		std::printf("start_ns=%lld end_ns=%lld cpu_us=%lld switches=%lld syscw=%lld writei=%lld\n", t0, t1,
			    u1.cpu_us - u0.cpu_us, u1.switches - u0.switches, u1.write_calls - u0.write_calls, feed.calls);
	} else if (mode == "alloc") {
		using reset_fn = void (*)();
		using read_fn = void (*)(unsigned long *);
		auto reset = reinterpret_cast<reset_fn>(dlsym(RTLD_DEFAULT, "tarnelo_alloc_reset"));
		auto read = reinterpret_cast<read_fn>(dlsym(RTLD_DEFAULT, "tarnelo_alloc_read"));
		if (reset == nullptr || read == nullptr)
			die("the allocation counter is not preloaded");
		const i64 warm = num(a, "warm_bytes") / static_cast<i64>(frame);
		const i64 window = num(a, "window_bytes") / static_cast<i64>(frame);
		unsigned long c[5];
		read(c);
		// Proof that the counter works: opening and setting up allocate.
		const unsigned long setup = c[0] + c[1] + c[2] + c[3];
		feed.write(pcm, warm);
		reset();
		const i64 t0 = now_ns();
		feed.write(pcm, window);
		const i64 t1 = now_ns();
		read(c);
		const int err = snd_pcm_drain(pcm);
		if (err < 0)
			die("snd_pcm_drain: %s", snd_strerror(err));
		snd_pcm_close(pcm);
		std::printf("window_ns=%lld frames=%lld malloc=%lu calloc=%lu realloc=%lu aligned=%lu free=%lu setup=%lu\n",
			    t1 - t0, window, c[0], c[1], c[2], c[3], c[4], setup);
	} else if (mode == "drain") {
		// Each run starts at a random point of the reader's 20 ms cycle, so
		// the reader's last read falls anywhere in the drain timer's period.
		const i64 runs = num(a, "runs");
		const i64 run_frames = num(a, "run_bytes") / static_cast<i64>(frame);
		std::uint32_t seed = 12345;
		std::printf("drain_ns=");
		for (i64 i = 0; i < runs; ++i) {
			seed = seed * 1664525u + 1013904223u;
			sleep_until_ns(now_ns() + static_cast<i64>(seed >> 8) % 20'000'000);
			int err = snd_pcm_prepare(pcm);
			if (err < 0)
				die("snd_pcm_prepare: %s", snd_strerror(err));
			feed.write(pcm, run_frames);
			err = snd_pcm_drain(pcm);
			const i64 t = now_ns();
			if (err < 0)
				die("snd_pcm_drain: %s", snd_strerror(err));
			std::printf("%s%lld", i == 0 ? "" : ",", t);
		}
		std::printf("\n");
		snd_pcm_close(pcm);
	} else if (mode == "delay") {
		play_delay(a, pcm, feed, rate);
	} else {
		die("unknown mode %s", mode.c_str());
	}
	return 0;
}

} // namespace bench
