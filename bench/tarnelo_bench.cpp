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
#include <alsa/asoundlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using i64 = long long;

// The source audio: deterministic bytes, repeated. 3 MiB is a whole number of
// frames for every frame size measured here (2, 3, 4, 6, 8, 32, 128 bytes) and
// of both bounds' writes.
constexpr std::size_t block_bytes = 3u << 20;

i64 now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(i64 when)
{
	timespec ts{static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}

void (*cleanup_hook)() = nullptr;

[[noreturn]] void die(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::fprintf(stderr, "tarnelo_bench: ");
	std::vfprintf(stderr, fmt, args);
	std::fprintf(stderr, "\n");
	va_end(args);
	if (cleanup_hook != nullptr)
		cleanup_hook();
	std::exit(1);
}

std::vector<unsigned char> make_block()
{
	std::vector<unsigned char> out(block_bytes);
	std::uint32_t x = 2654435761u;
	for (auto &b : out) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<unsigned char>(x >> 24);
	}
	return out;
}

using kv = std::map<std::string, std::string>;

kv parse_kv(int argc, char **argv, int first)
{
	kv out;
	for (int i = first; i < argc; ++i) {
		const char *eq = std::strchr(argv[i], '=');
		if (eq == nullptr)
			die("argument %s is not key=value", argv[i]);
		out[std::string(argv[i], static_cast<std::size_t>(eq - argv[i]))] = eq + 1;
	}
	return out;
}

i64 num(const kv &m, const char *key, i64 fallback = -1)
{
	auto it = m.find(key);
	if (it == m.end()) {
		if (fallback < 0)
			die("missing %s", key);
		return fallback;
	}
	return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string str(const kv &m, const char *key)
{
	auto it = m.find(key);
	if (it == m.end())
		die("missing %s", key);
	return it->second;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const std::size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
	// Nearest rank.
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
	return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// What the reader shares with the player of a delay run: its count of bytes
// read, exact at every instant the player looks, and a record of its reads.
struct shared_reads {
	std::atomic<i64> seq;	// odd while a read() is under way
	std::atomic<i64> bytes; // read so far
	std::atomic<i64> count; // entries in rec
	struct entry {
		i64 t_ns;
		i64 bytes;
	} rec[1 << 16];
};

shared_reads *map_shared(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		die("open %s: %s", path.c_str(), std::strerror(errno));
	void *p = mmap(nullptr, sizeof(shared_reads), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (p == MAP_FAILED)
		die("mmap %s: %s", path.c_str(), std::strerror(errno));
	return static_cast<shared_reads *>(p);
}

// ---- player (a separate process: its rusage is the playing process's) ----

std::string route_config(const std::string &route, const std::string &fifo, const std::string &module)
{
	if (route == "plugin")
		return "pcm_type.tarnelofifo { lib \"" + module + "\" }\n" + "pcm.bench { type tarnelofifo fifo \"" +
		       fifo + "\" }\n";
	// What users write today without the plugin.
	return "pcm.null { type null }\n"
	       "pcm.bench { type file slave.pcm \"null\" file \"" +
	       fifo + "\" format \"raw\" }\n";
}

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

	void write(snd_pcm_t *pcm, i64 frames)
	{
		while (frames > 0) {
			const auto room = static_cast<i64>((block.size() - pos) / frame);
			const i64 want = std::min({frames, static_cast<i64>(period), room});
			const snd_pcm_sframes_t n =
				snd_pcm_writei(pcm, block.data() + pos, static_cast<snd_pcm_uframes_t>(want));
			++calls;
			if (n < 0)
				die("snd_pcm_writei: %s", snd_strerror(static_cast<int>(n)));
			pos = (pos + static_cast<std::size_t>(n) * frame) % block.size();
			frames -= n;
		}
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
	const usage u0 = usage_now();
	const i64 t0 = now_ns();
	i64 done = 0;
	std::size_t pos = 0;
	while (done < total) {
		const auto want = static_cast<std::size_t>(std::min<i64>(static_cast<i64>(chunk), total - done));
		const ssize_t n = ::write(fd, block.data() + pos, want);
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
	snd_pcm_t *pcm = open_route(route_config(route, str(a, "fifo"), route == "plugin" ? str(a, "module") : ""));
	setup_pcm(pcm, format, channels, rate, period, buffer);
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
	feeder feed{block, frame, period};

	if (mode == "stream") {
		const i64 frames = num(a, "bytes") / static_cast<i64>(frame);
		const usage u0 = usage_now();
		const i64 t0 = now_ns();
		mark(marks, "/tarnelo-bench-mark/start");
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

// ---- reader (forked) ----

struct reader_opts {
	std::string path;
	i64 expected = 0;
	std::size_t read_bytes = 65536;
	i64 pace_ns = 0;	    // 0: read as fast as possible
	std::size_t tick_bytes = 0; // taken per pace_ns
	bool verify = false;
	i64 mark_every = 0;		 // time each multiple of this many bytes
	shared_reads *shared = nullptr; // count and record every read here
	bool realtime = false;		 // SCHED_FIFO, where allowed
};

struct reader_result {
	i64 total = 0;
	i64 reached_ns = 0; // when `expected` bytes had arrived
	i64 first_ns = 0;   // when the first read returned
	i64 short_reads = 0; // fewer bytes than asked, between the first and the last byte
	bool content_ok = true;
	std::vector<i64> marks;
};

[[noreturn]] void reader_main(const reader_opts &o, int out)
{
	alarm(180);
	if (o.realtime) {
		sched_param p{};
		p.sched_priority = 10;
		(void)sched_setscheduler(0, SCHED_FIFO, &p);
	}
	const auto block = o.verify ? make_block() : std::vector<unsigned char>{};
	std::vector<unsigned char> buf(std::max(o.read_bytes, o.tick_bytes));
	const int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		_exit(2);
	reader_result r;
	i64 next_mark = o.mark_every;
	i64 next_tick = 0;
	bool ok = true;
	for (bool eof = false; !eof;) {
		std::size_t want = o.read_bytes;
		if (o.pace_ns != 0) {
			if (next_tick != 0)
				sleep_until_ns(next_tick);
			want = o.tick_bytes;
		}
		std::size_t got = 0;
		// A paced reader takes its whole share each tick.
		do {
			if (o.shared != nullptr)
				o.shared->seq.fetch_add(1, std::memory_order_acq_rel);
			const ssize_t n = read(fd, buf.data() + got, want - got);
			if (n > 0 && o.shared != nullptr) {
				const i64 at = r.total + static_cast<i64>(got) + n;
				o.shared->bytes.store(at, std::memory_order_release);
				const i64 i = o.shared->count.load(std::memory_order_relaxed);
				if (i < (1 << 16)) {
					o.shared->rec[i] = {now_ns(), at};
					o.shared->count.store(i + 1, std::memory_order_release);
				}
			}
			if (o.shared != nullptr)
				o.shared->seq.fetch_add(1, std::memory_order_acq_rel);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				eof = true;
				break;
			}
			const i64 after = r.total + static_cast<i64>(got) + n;
			if (static_cast<std::size_t>(n) < want - got && r.first_ns != 0 && after < o.expected)
				++r.short_reads;
			if (r.first_ns == 0)
				r.first_ns = now_ns();
			got += static_cast<std::size_t>(n);
		} while (o.pace_ns != 0 && got < want);
		const i64 t = now_ns();
		if (o.verify) {
			for (std::size_t done = 0; done < got;) {
				const std::size_t at = static_cast<std::size_t>(r.total + static_cast<i64>(done)) % block.size();
				const std::size_t len = std::min(got - done, block.size() - at);
				ok = ok && std::memcmp(buf.data() + done, block.data() + at, len) == 0;
				done += len;
			}
		}
		const i64 before = r.total;
		r.total += static_cast<i64>(got);
		if (before < o.expected && r.total >= o.expected)
			r.reached_ns = t;
		while (o.mark_every != 0 && r.total >= next_mark) {
			r.marks.push_back(t);
			next_mark += o.mark_every;
		}
		if (o.pace_ns != 0) {
			// After a wait for data (between drain runs), start a new cycle
			// rather than catching up.
			next_tick = (next_tick == 0 || t > next_tick + o.pace_ns) ? t + o.pace_ns : next_tick + o.pace_ns;
		}
	}
	close(fd);
	std::string text = "total=" + std::to_string(r.total) + " reached_ns=" + std::to_string(r.reached_ns) +
			   " first_ns=" + std::to_string(r.first_ns) + " short_reads=" + std::to_string(r.short_reads) + " content_ok=" + (ok ? "1" : "0") +
			   " marks=";
	for (std::size_t i = 0; i < r.marks.size(); ++i)
		text += (i ? "," : "") + std::to_string(r.marks[i]);
	text += "\n";
	for (std::size_t off = 0; off < text.size();) {
		const ssize_t n = write(out, text.data() + off, text.size() - off);
		if (n <= 0)
			_exit(3);
		off += static_cast<std::size_t>(n);
	}
	_exit(0);
}

// ---- orchestration ----

std::string self_exe;
// CPUs for the reader and the player, or -1 to leave them to the scheduler.
int reader_cpu = -1;
int player_cpu = -1;

void pin_to(int cpu)
{
	if (cpu < 0)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	(void)sched_setaffinity(0, sizeof set, &set);
}

struct module_info {
	std::string path;
	std::string label;
};
std::vector<module_info> modules;
std::string shim_path;
std::string probe_path;
std::string work_dir;  // the FIFO, configurations, traces
std::string audio_dir; // generated WAV files (tmpfs where there is one)
std::string fifo_path;
std::string aplay_path;
std::string strace_path;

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

std::vector<std::string> problems;
bool verbose = false;
int content_checks = 0;

// `wrap` runs the player under a tool (strace for the system-call counts);
// without it, TARNELO_BENCH_WRAP="strace -c -o /tmp/p.txt" does the same for
// every player, to find out where its time goes.
run_out run_case(const player_cmd &cmd, const reader_opts &ro, const std::vector<std::string> &wrap = {})
{
	if (!cmd.report_file.empty())
		unlink(cmd.report_file.c_str());
	int rpipe[2], ppipe[2];
	if (pipe2(rpipe, O_CLOEXEC) != 0)
		die("pipe2");
	std::fflush(nullptr);
	const pid_t reader = fork();
	if (reader == 0) {
		close(rpipe[0]);
		pin_to(reader_cpu);
		reader_main(ro, rpipe[1]);
	}
	close(rpipe[1]);
	// Made after the reader's fork, so that only the player holds its write end.
	if (pipe2(ppipe, O_CLOEXEC) != 0)
		die("pipe2");

	const pid_t player = fork();
	if (player == 0) {
		dup2(ppipe[1], 1);
		alarm(180);
		pin_to(player_cpu);
		for (const auto &[k, v] : cmd.env)
			setenv(k.c_str(), v.c_str(), 1);
		std::vector<std::string> all = wrap;
		if (all.empty())
			if (const char *w = std::getenv("TARNELO_BENCH_WRAP"))
				all = split_words(w);
		all.insert(all.end(), cmd.argv.begin(), cmd.argv.end());
		std::vector<char *> argv;
		for (auto &s : all)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(ppipe[1]);
	run_out out;
	const std::string said = slurp(ppipe[0]);
	close(ppipe[0]);
	int status = 0;
	waitpid(player, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		kill(reader, SIGKILL);
		waitpid(reader, nullptr, 0);
		die("player failed (%s)", cmd.describe().c_str());
	}
	out.player = parse_line(cmd.report_file.empty() ? said : slurp_file(cmd.report_file));
	if (out.player.empty())
		die("player reported nothing (%s)", cmd.describe().c_str());
	out.reader = parse_line(slurp(rpipe[0]));
	close(rpipe[0]);
	waitpid(reader, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die("reader failed");
	return out;
}

struct pcm_shape {
	const char *format;
	unsigned channels;
	unsigned frame;	 // bytes
	unsigned period; // frames
	unsigned buffer; // frames
};

std::vector<std::string> shape_args(const pcm_shape &s)
{
	return {std::string("format=") + s.format, "channels=" + std::to_string(s.channels),
		"period=" + std::to_string(s.period), "buffer=" + std::to_string(s.buffer)};
}

// Who plays: the plugin (one of the modules), file + null, or a bound: a
// loop of blocking write() calls of one size.
struct route {
	enum kind_t { plugin, file, bound } kind;
	int module = 0;			// plugin
	std::size_t chunk = 0;		// bound
	int pipe_size = 0;		// bound: the FIFO's size, or 0 for the default
	std::string name() const
	{
		if (kind == plugin)
			return modules.size() == 1 ? "plugin" : "plugin " + modules[static_cast<std::size_t>(module)].label;
		if (kind == file)
			return "file";
		return "bound " + std::to_string(chunk) + (pipe_size != 0 ? " in " + std::to_string(pipe_size) : "");
	}
};

const route file_route{route::file};
const route bound4k{route::bound, 0, 4096};
const route bound64k{route::bound, 0, 65536};

std::vector<route> plugin_routes()
{
	std::vector<route> out;
	for (std::size_t i = 0; i < modules.size(); ++i)
		out.push_back({route::plugin, static_cast<int>(i)});
	return out;
}

// The benchmark's own client (or a bound's loop) playing `args`.
player_cmd own_player(const route &r, const std::vector<std::string> &args, bool preload = false)
{
	player_cmd c;
	c.argv = {self_exe, "play", "fifo=" + fifo_path};
	if (r.kind == route::bound) {
		c.argv.push_back("route=bound");
		c.argv.push_back("chunk=" + std::to_string(r.chunk));
		if (r.pipe_size != 0)
			c.argv.push_back("pipe_size=" + std::to_string(r.pipe_size));
	} else {
		c.argv.push_back(std::string("route=") + (r.kind == route::plugin ? "plugin" : "file"));
		if (r.kind == route::plugin)
			c.argv.push_back("module=" + modules[static_cast<std::size_t>(r.module)].path);
	}
	c.argv.insert(c.argv.end(), args.begin(), args.end());
	if (preload)
		c.env.push_back({"LD_PRELOAD", shim_path});
	return c;
}

// A real aplay playing a WAV through the route's device, on a configuration
// of its own (no system or user configuration, no hooks), with the probe
// marking its first write and its drain.
player_cmd aplay_player(const route &r, const std::string &wav, i64 frames, bool marks = false)
{
	const std::string tag = r.kind == route::plugin ? "plugin" + std::to_string(r.module) : "file";
	const std::string conf = work_dir + "/aplay-" + tag + ".conf";
	spit_file(conf, route_config(r.kind == route::plugin ? "plugin" : "file", fifo_path,
				     r.kind == route::plugin ? modules[static_cast<std::size_t>(r.module)].path : ""));
	player_cmd c;
	c.argv = {aplay_path, "-q", "-D", "bench"};
	if (frames > 0)
		c.argv.push_back("--samples=" + std::to_string(frames));
	c.argv.push_back(wav);
	c.env = {{"ALSA_CONFIG_PATH", conf},
		 {"HOME", work_dir},
		 {"LD_PRELOAD", probe_path},
		 {"TARNELO_BENCH_PROBE_OUT", work_dir + "/probe.txt"}};
	if (marks)
		c.env.push_back({"TARNELO_BENCH_MARKS", "1"});
	c.report_file = work_dir + "/probe.txt";
	return c;
}

// aplay's choice for a 48 kHz S16_LE stereo WAV: a 500 ms buffer, four periods.
constexpr unsigned aplay_period = 6000;
constexpr unsigned aplay_buffer = 24000;
constexpr unsigned aplay_frame = 4;
std::string wav_path;
i64 wav_bytes = 0;

// S16_LE 2 ch 48 kHz whose data is the block repeated, so that the reader can
// compare what it gets; made once, as long as the longest use.
void ensure_wav(i64 bytes)
{
	if (wav_bytes >= bytes)
		return;
	wav_path = audio_dir + "/play.wav";
	const auto block = make_block();
	FILE *f = std::fopen(wav_path.c_str(), "wb");
	if (f == nullptr)
		die("cannot write %s", wav_path.c_str());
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
	wav_bytes = bytes;
}

// What is played: the own client with a shape, or a real aplay with its own
// choice of buffer.
struct stream_case {
	pcm_shape shape;
	bool aplay = false;
};

player_cmd stream_player(const route &r, const stream_case &c, i64 bytes, bool marks = false)
{
	if (c.aplay && r.kind != route::bound)
		return aplay_player(r, wav_path, bytes / aplay_frame, marks);
	std::vector<std::string> args = {"mode=stream", "bytes=" + std::to_string(bytes)};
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

void check_aplay_choice(const route &r, const run_out &out)
{
	if (num(out.player, "period", 0) != aplay_period || num(out.player, "buffer", 0) != aplay_buffer)
		problems.push_back(r.name() + " with aplay: it chose period " + at_or(out.player, "period") + " / buffer " +
				   at_or(out.player, "buffer") + " frames rather than " + std::to_string(aplay_period) + " / " +
				   std::to_string(aplay_buffer));
}

// One throughput figure in MB/s (10^6 bytes): from the player's first write
// to the reader's last byte, so the drain's timer tail is not counted.
struct tp_once {
	double mbps;
	double cpu_s_per_gb;  // CPU of the playing process
	double writes_per_4k; // its write() calls per 4096 bytes played, refused ones included
};

tp_once throughput_once(const route &r, const stream_case &c, i64 bytes, bool verify)
{
	bytes -= bytes % (c.aplay ? aplay_period * aplay_frame : c.shape.frame);
	reader_opts ro;
	ro.path = fifo_path;
	ro.expected = bytes;
	ro.verify = verify;
	const run_out out = run_case(stream_player(r, c, bytes), ro);
	if (c.aplay && r.kind != route::bound)
		check_aplay_choice(r, out);
	const char *what = c.aplay ? "aplay" : c.shape.format;
	const i64 total = num(out.reader, "total");
	if (total != bytes)
		problems.push_back(r.name() + " " + what + ": reader got " + std::to_string(total) + " of " +
				   std::to_string(bytes) + " bytes");
	content_checks += verify ? 1 : 0;
	if (verify && num(out.reader, "content_ok") != 1)
		problems.push_back(r.name() + " " + what + ": the bytes read differ from the bytes played");
	const i64 span = num(out.reader, "reached_ns") - num(out.player, "start_ns");
	return {static_cast<double>(bytes) * 1e3 / static_cast<double>(span),
		static_cast<double>(num(out.player, "cpu_us")) * 1e3 / static_cast<double>(bytes),
		static_cast<double>(num(out.player, "syscw")) * 4096.0 / static_cast<double>(bytes)};
}

struct tp_runs {
	std::vector<double> mbps, cpu, writes;
	double m() const { return median(mbps); }
	double c() const { return median(cpu); }
	double w() const { return median(writes); }
	std::string range() const
	{
		const auto [lo, hi] = std::minmax_element(mbps.begin(), mbps.end());
		char b[64];
		std::snprintf(b, sizeof b, "%.0f–%.0f", *lo, *hi);
		return b;
	}
	void add(const tp_once &o)
	{
		mbps.push_back(o.mbps);
		cpu.push_back(o.cpu_s_per_gb);
		writes.push_back(o.writes_per_4k);
	}
};

struct tp {
	std::vector<tp_runs> plugin; // one per module
	tp_runs file, bound, bound64;
	tp_runs bound_ring; // 4096-byte writes into a FIFO of the ring's size, when asked for
};

// The routes alternate within each repetition so that drifts of the machine
// hit all of them alike; one untimed run of each checks every byte first.
tp throughput(const stream_case &c, i64 bytes, int reps, bool ring_bound = false)
{
	const route in_ring{route::bound, 0, 4096, static_cast<int>(c.shape.buffer * c.shape.frame)};
	const i64 check = std::min<i64>(bytes, 32 << 20);
	for (const route &r : plugin_routes())
		throughput_once(r, c, check, true);
	throughput_once(file_route, c, check, true);
	tp out;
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
		if (ring_bound)
			out.bound_ring.add(throughput_once(in_ring, c, bytes, false));
		if (verbose)
			std::fprintf(stderr, "bench:   %s %u ch period %u, CPUs %d/%d:%s, file %.0f, bound %.0f, bound64 %.0f MB/s\n",
				     c.aplay ? "aplay" : c.shape.format, c.shape.channels, c.shape.period, reader_cpu,
				     player_cpu, line.c_str(), f.mbps, b.mbps, b64.mbps);
	}
	return out;
}

// Reader: 20 ms of audio every 20 ms on an absolute clock. Both clients just
// call snd_pcm_writei in blocking mode and are paced by the FIFO itself: the
// plugin's poll waits for room in it, the file PCM blocks in its write().
reader_opts realtime_reader(const pcm_shape &s, unsigned rate)
{
	reader_opts ro;
	ro.path = fifo_path;
	ro.pace_ns = 20'000'000;
	ro.tick_bytes = static_cast<std::size_t>(rate / 50) * s.frame;
	return ro;
}

struct cpu_fig {
	double cpu_s_per_min = 0;
	double wakeups_per_s = 0;
	double writes_per_s = 0; // write() calls, refused ones included
	double audio_s = 0;
	std::vector<double> runs; // CPU s per minute of each run
	std::string each() const
	{
		std::string out;
		char b[32];
		for (double v : runs) {
			std::snprintf(b, sizeof b, "%.3f", v);
			out += (out.empty() ? "" : " / ") + std::string(b);
		}
		return out;
	}
};

i64 realtime_bytes(const stream_case &c, unsigned rate, double seconds)
{
	i64 bytes = static_cast<i64>(seconds * rate) * c.shape.frame;
	if (c.aplay)
		bytes -= bytes % (aplay_period * aplay_frame);
	return bytes;
}

void cpu_at_realtime(cpu_fig &fig, const route &r, const stream_case &c, unsigned rate, double seconds)
{
	const i64 bytes = realtime_bytes(c, rate, seconds);
	reader_opts ro = realtime_reader(c.shape, rate);
	ro.expected = bytes;
	const run_out out = run_case(stream_player(r, c, bytes), ro);
	if (c.aplay)
		check_aplay_choice(r, out);
	if (num(out.reader, "total") != bytes)
		problems.push_back(r.name() + " at real time: reader got " + out.reader.at("total") + " of " +
				   std::to_string(bytes) + " bytes");
	const double audio_s = static_cast<double>(bytes / c.shape.frame) / rate;
	const double cpu_s = static_cast<double>(num(out.player, "cpu_us")) / 1e6;
	// Totals over the runs, so the figure is that of one long run.
	const double total = fig.audio_s + audio_s;
	fig.cpu_s_per_min = (fig.cpu_s_per_min * fig.audio_s / 60.0 + cpu_s) * 60.0 / total;
	fig.wakeups_per_s = (fig.wakeups_per_s * fig.audio_s + static_cast<double>(num(out.player, "switches"))) / total;
	fig.writes_per_s = (fig.writes_per_s * fig.audio_s + static_cast<double>(num(out.player, "syscw"))) / total;
	fig.audio_s = total;
	fig.runs.push_back(cpu_s * 60.0 / audio_s);
}

// System calls of the player between its two marks, by name, from a trace of
// `strace -f` (calls split by a thread switch appear as "<unfinished ...>"
// and "<... name resumed>"; the call is counted once, its error on either).
struct call_count {
	i64 calls = 0;
	std::map<std::string, i64> errors; // by errno name
};
struct syscall_fig {
	std::map<std::string, call_count> by_name;
	double seconds = 0;
	bool ok = false;
};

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
			fig.ok = inside;
			break;
		}
		if (!inside)
			continue;
		std::size_t at = 0;
		while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == ' '))
			++at;
		const std::string rest = line.substr(at);
		if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
			continue;
		std::string name;
		bool resumed = false;
		if (rest.rfind("<... ", 0) == 0) {
			name = rest.substr(5, rest.find(' ', 5) - 5);
			resumed = true;
		} else {
			name = rest.substr(0, rest.find('('));
		}
		if (name.empty())
			continue;
		if (!resumed)
			++fig.by_name[name].calls;
		if (rest.find("<unfinished ...>") != std::string::npos)
			continue;
		const std::size_t eq = rest.rfind(" = ");
		if (eq != std::string::npos && rest.compare(eq, 6, " = -1 ") == 0) {
			const std::size_t from = eq + 6;
			const std::string err = rest.substr(from, rest.find(' ', from) - from);
			++fig.by_name[name].errors[err];
		}
	}
	return fig;
}

syscall_fig syscalls_at_realtime(const route &r, const stream_case &c, unsigned rate, double seconds)
{
	const i64 bytes = realtime_bytes(c, rate, seconds);
	reader_opts ro = realtime_reader(c.shape, rate);
	ro.expected = bytes;
	const std::string trace = work_dir + "/trace.txt";
	unlink(trace.c_str());
	const run_out out = run_case(stream_player(r, c, bytes, true), ro, {strace_path, "-f", "-qq", "-o", trace});
	syscall_fig fig = parse_trace(trace);
	fig.seconds = static_cast<double>(num(out.player, "end_ns") - num(out.player, "start_ns")) / 1e9;
	if (!fig.ok)
		problems.push_back(r.name() + ": the trace of its system calls has no marked window");
	return fig;
}

struct alloc_fig {
	double per_s;
	double per_period;
	double frees_per_s;
	i64 setup; // allocations while opening and setting up
};

alloc_fig allocations(const route &r, const pcm_shape &s, unsigned rate, double warm_s, double window_s)
{
	const i64 warm = static_cast<i64>(warm_s * rate) * s.frame;
	const i64 window = static_cast<i64>(window_s * rate) * s.frame;
	std::vector<std::string> args = {"mode=alloc", "warm_bytes=" + std::to_string(warm),
					 "window_bytes=" + std::to_string(window)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	ro.expected = warm + window;
	const run_out out = run_case(own_player(r, args, true), ro);
	const double allocs = static_cast<double>(num(out.player, "malloc") + num(out.player, "calloc") +
						  num(out.player, "realloc") + num(out.player, "aligned"));
	const double secs = static_cast<double>(num(out.player, "window_ns")) / 1e9;
	const double periods = static_cast<double>(num(out.player, "frames")) / s.period;
	return {allocs / secs, allocs / periods, static_cast<double>(num(out.player, "free")) / secs,
		num(out.player, "setup")};
}

struct drain_fig {
	double median_ms, p95_ms, max_ms;
	std::size_t runs;
};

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
	ro.mark_every = run_bytes;
	const run_out out = run_case(own_player(r, args), ro);
	const auto drained = parse_list(out.player.at("drain_ns"));
	const auto last_byte = parse_list(out.reader.at("marks"));
	if (drained.size() != static_cast<std::size_t>(runs) || last_byte.size() != drained.size())
		die("drain %s: %zu drains, %zu final bytes", r.name().c_str(), drained.size(), last_byte.size());
	std::vector<double> ms;
	for (std::size_t i = 0; i < drained.size(); ++i)
		ms.push_back(static_cast<double>(drained[i] - last_byte[i]) / 1e6);
	return {median(ms), percentile(ms, 95), *std::max_element(ms.begin(), ms.end()), ms.size()};
}

struct delay_fig {
	i64 samples = 0;
	double err_med_abs = 0, err_max_abs = 0, err_med = 0; // frames
	i64 latency_n = 0;
	double lat_med_ms = 0, lat_p95_ms = 0;
	i64 short_reads = 0;
};

shared_reads *shared = nullptr;
std::string shared_path;

// The real-time reader here takes 10 ms of audio every 10 ms.
delay_fig delay_run(const route &r, const pcm_shape &s, unsigned rate, double seconds, double warm_s)
{
	i64 frames = static_cast<i64>(seconds * rate);
	frames -= frames % s.period;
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

// ---- the table ----

std::string fmt(const char *f, ...)
{
	char b[1024];
	va_list args;
	va_start(args, f);
	std::vsnprintf(b, sizeof b, f, args);
	va_end(args);
	return b;
}

void progress(const char *what)
{
	std::fprintf(stderr, "bench: %s\n", what);
}

// One module's part of a row.
struct cell {
	std::string value, ratio, target;
};

struct table_row {
	std::string figure;
	std::vector<cell> cells; // one per module, or none for a reference-only row
	std::string reference;
};
std::vector<table_row> rows;

void row(const std::string &figure, std::vector<cell> cells, const std::string &reference)
{
	rows.push_back({figure, std::move(cells), reference});
}

// Runs `make` for every module.
template <class F> std::vector<cell> per_module(F make)
{
	std::vector<cell> out;
	for (std::size_t i = 0; i < modules.size(); ++i)
		out.push_back(make(i));
	return out;
}

const char *yes(bool ok)
{
	return ok ? "reached" : "**not reached**";
}

std::string safe_ratio(double a, double b, const char *f = "%.2f")
{
	return b > 0 ? fmt(f, a / b) : std::string("–");
}

void print_table()
{
	std::string head = "| figure | ", rule = "|---|";
	for (std::size_t i = 0; i < modules.size(); ++i) {
		const std::string name = modules.size() == 1 ? "tarnelofifo" : "tarnelofifo " + modules[i].label;
		head += name + (i == 0 ? " | reference | ratio | target |" : " | ratio | target |");
		rule += i == 0 ? "---|---|---|---|" : "---|---|---|";
		if (i + 1 < modules.size())
			head += " ";
	}
	std::printf("%s\n%s\n", head.c_str(), rule.c_str());
	for (const auto &r : rows) {
		std::string line = "| " + r.figure + " |";
		for (std::size_t i = 0; i < modules.size(); ++i) {
			const cell c = i < r.cells.size() ? r.cells[i] : cell{};
			line += " " + c.value + " |";
			if (i == 0)
				line += " " + r.reference + " |";
			line += " " + c.ratio + " | " + c.target + " |";
		}
		std::printf("%s\n", line.c_str());
	}
}

// A throughput row against (a), (b) and (c); the targets: at least file +
// null's figure, and 0.8 of the write bound that fits the period: 4096-byte
// writes below 16 KiB periods, 65536-byte ones from there on.
void tp_row(const std::string &figure, const tp &t, unsigned period_bytes)
{
	const bool big = period_bytes >= 16384;
	row(figure, per_module([&](std::size_t i) {
		    const double p = t.plugin[i].m();
		    return cell{fmt("%.0f MB/s", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.m(), p / t.bound.m(), p / t.bound64.m()),
				fmt("≥ 1.00 of (a): %s; ≥ 0.80 of (%s): %s", yes(p >= t.file.m()), big ? "c" : "b",
				    yes(p >= 0.8 * (big ? t.bound64.m() : t.bound.m())))};
	    }),
	    fmt("(a) %.0f MB/s · (b) %.0f MB/s · (c) %.0f MB/s", t.file.m(), t.bound.m(), t.bound64.m()));
}

void cpu_rows(const std::string &what, const std::string &where, const tp &t)
{
	row(fmt("%s CPU of the playing process per GB played, %s", what.c_str(), where.c_str()), per_module([&](std::size_t i) {
		    const double p = t.plugin[i].c();
		    return cell{fmt("%.3f s", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.c(), p / t.bound.c(), p / t.bound64.c()), ""};
	    }),
	    fmt("(a) %.3f s · (b) %.3f s · (c) %.3f s", t.file.c(), t.bound.c(), t.bound64.c()));
	row(fmt("%s its write() calls per 4096 bytes played, refused ones (EAGAIN) included, %s", what.c_str(), where.c_str()),
	    per_module([&](std::size_t i) {
		    const double p = t.plugin[i].w();
		    return cell{fmt("%.2f", p),
				fmt("%.2f · %.2f · %.2f", p / t.file.w(), p / t.bound.w(), p / t.bound64.w()), ""};
	    }),
	    fmt("(a) %.2f · (b) %.2f · (c) %.3f", t.file.w(), t.bound.w(), t.bound64.w()));
}

// "poll 46.0 · write 91.3 (45.1 EAGAIN) · ...", most frequent first; calls
// under 0.5 a second are summed as "others".
std::string by_call(const syscall_fig &f)
{
	std::vector<std::pair<i64, std::string>> order;
	for (const auto &[name, c] : f.by_name)
		order.push_back({c.calls, name});
	std::sort(order.begin(), order.end(), [](auto &a, auto &b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
	std::string out;
	double others = 0;
	for (const auto &[n, name] : order) {
		const double per_s = static_cast<double>(n) / f.seconds;
		if (per_s < 0.5) {
			others += per_s;
			continue;
		}
		std::string item = fmt("%s %.1f", name.c_str(), per_s);
		std::string errs;
		for (const auto &[e, k] : f.by_name.at(name).errors)
			errs += (errs.empty() ? "" : ", ") + fmt("%.1f %s", static_cast<double>(k) / f.seconds, e.c_str());
		if (!errs.empty())
			item += " (" + errs + ")";
		out += (out.empty() ? "" : " · ") + item;
	}
	if (others > 0)
		out += (out.empty() ? "" : " · ") + fmt("others %.1f", others);
	return out;
}

double total_calls(const syscall_fig &f)
{
	i64 n = 0;
	for (const auto &[name, c] : f.by_name)
		n += c.calls;
	return f.seconds > 0 ? static_cast<double>(n) / f.seconds : 0;
}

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
	if (!audio_dir.empty() && audio_dir != work_dir)
		rmdir(audio_dir.c_str());
	if (!work_dir.empty())
		rmdir(work_dir.c_str());
}

std::string find_in_path(const char *name)
{
	const char *path = std::getenv("PATH");
	const std::string p = path ? path : "/usr/bin:/bin";
	for (std::size_t at = 0; at <= p.size();) {
		const std::size_t end = std::min(p.find(':', at), p.size());
		const std::string cand = p.substr(at, end - at) + "/" + name;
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
		die("usage: tarnelo_bench --module PATH [--label NAME] [--module PATH --label NAME] --shim PATH --probe PATH"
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
		std::vector<cpu_fig> p(modules.size());
		cpu_fig f;
		for (int i = 0; i < rt_runs; ++i) {
			for (const route &r : plugin_routes())
				cpu_at_realtime(p[static_cast<std::size_t>(r.module)], r, main_case, rate, rt_seconds);
			cpu_at_realtime(f, file_route, main_case, rate, rt_seconds);
		}
		row(fmt("2. CPU of the playing process per minute of audio (%d runs of %.0f s at real time, alternating, "
			"scaled)",
			rt_runs, rt_seconds),
		    per_module([&](std::size_t i) {
			    return cell{fmt("%.4f s (runs: %s)", p[i].cpu_s_per_min, p[i].each().c_str()),
					fmt("%.2f", p[i].cpu_s_per_min / f.cpu_s_per_min),
					fmt("≤ 1: %s", yes(p[i].cpu_s_per_min <= f.cpu_s_per_min))};
		    }),
		    fmt("file + null: %.4f s (runs: %s)", f.cpu_s_per_min, f.each().c_str()));
		row("2. its wake-ups (voluntary + involuntary context switches) per second", per_module([&](std::size_t i) {
			    return cell{fmt("%.1f", p[i].wakeups_per_s), fmt("%.2f", p[i].wakeups_per_s / f.wakeups_per_s), ""};
		    }),
		    fmt("file + null: %.1f", f.wakeups_per_s));
		row("2. its write() calls per second, refused ones (EAGAIN) included", per_module([&](std::size_t i) {
			    return cell{fmt("%.1f", p[i].writes_per_s), fmt("%.2f", p[i].writes_per_s / f.writes_per_s), ""};
		    }),
		    fmt("file + null: %.1f", f.writes_per_s));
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
			std::vector<cpu_fig> p(modules.size());
			cpu_fig f;
			for (int i = 0; i < rt_runs; ++i) {
				for (const route &r : plugin_routes())
					cpu_at_realtime(p[static_cast<std::size_t>(r.module)], r, aplay_case, rate, rt_seconds);
				cpu_at_realtime(f, file_route, aplay_case, rate, rt_seconds);
			}
			row(fmt("8. CPU of aplay per minute of audio, its default buffer (period %u / buffer %u frames), %d runs "
				"of %.0f s at real time, alternating, scaled",
				aplay_period, aplay_buffer, rt_runs, rt_seconds),
			    per_module([&](std::size_t i) {
				    return cell{fmt("%.4f s (runs: %s)", p[i].cpu_s_per_min, p[i].each().c_str()),
						fmt("%.2f", p[i].cpu_s_per_min / f.cpu_s_per_min),
						fmt("≤ 1: %s", yes(p[i].cpu_s_per_min <= f.cpu_s_per_min))};
			    }),
			    fmt("file + null: %.4f s (runs: %s)", f.cpu_s_per_min, f.each().c_str()));
			row("8. aplay's wake-ups (voluntary + involuntary context switches) per second",
			    per_module([&](std::size_t i) {
				    return cell{fmt("%.1f", p[i].wakeups_per_s), fmt("%.2f", p[i].wakeups_per_s / f.wakeups_per_s),
						""};
			    }),
			    fmt("file + null: %.1f", f.wakeups_per_s));
			row("8. aplay's write() calls per second, refused ones (EAGAIN) included", per_module([&](std::size_t i) {
				    return cell{fmt("%.1f", p[i].writes_per_s), fmt("%.2f", p[i].writes_per_s / f.writes_per_s), ""};
			    }),
			    fmt("file + null: %.1f", f.writes_per_s));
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

int main(int argc, char **argv)
{
	char exe[4096];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		die("readlink /proc/self/exe");
	self_exe.assign(exe, static_cast<std::size_t>(n));
	if (argc > 1 && std::strcmp(argv[1], "play") == 0) {
		alarm(180);
		const kv a = parse_kv(argc, argv, 2);
		return play(a);
	}
	return orchestrate(argc, argv);
}
