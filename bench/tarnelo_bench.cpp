// Measures the plugin against what users do without it (alsa-lib's `file`
// PCM over a `null` slave writing into a FIFO) and against the bound of its
// own write rule (a plain loop of 4096-byte writes into a FIFO), and prints
// one Markdown table of figures and ratios. It measures; it asserts nothing.
//
//   tarnelo_bench --module PATH --shim PATH [options]   (bench/run.sh passes them on)
//
// Every measurement runs a fresh player process (this program re-executed
// with "play") and a forked reader process on one FIFO. Both take their
// timestamps from CLOCK_MONOTONIC, which is one clock for the whole machine.
#include <alsa/asoundlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using i64 = long long;

// The source audio: deterministic bytes, repeated. 3 MiB is a whole number of
// frames for every frame size measured here (2, 4, 6, 8, 32, 128 bytes) and
// of 4096-byte writes.
constexpr std::size_t block_bytes = 3u << 20;
constexpr std::size_t bound_write_bytes = 4096;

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

[[noreturn]] void die(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::fprintf(stderr, "tarnelo_bench: ");
	std::vfprintf(stderr, fmt, args);
	std::fprintf(stderr, "\n");
	va_end(args);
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

int play_bound(const kv &a, const std::vector<unsigned char> &block)
{
	const int fd = open(str(a, "fifo").c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		die("open fifo: %s", std::strerror(errno));
	const i64 total = num(a, "bytes");
	const usage u0 = usage_now();
	const i64 t0 = now_ns();
	i64 done = 0;
	std::size_t pos = 0;
	while (done < total) {
		const auto want = static_cast<std::size_t>(std::min<i64>(bound_write_bytes, total - done));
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
	const std::string mode = str(a, "mode");
	snd_pcm_t *pcm = open_route(route_config(route, str(a, "fifo"), str(a, "module")));
	setup_pcm(pcm, format, channels, static_cast<unsigned>(num(a, "rate", 48000)), period, buffer);
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
	feeder feed{block, frame, period};

	if (mode == "stream") {
		const i64 frames = num(a, "bytes") / static_cast<i64>(frame);
		const usage u0 = usage_now();
		const i64 t0 = now_ns();
		feed.write(pcm, frames);
		const int err = snd_pcm_drain(pcm);
		const i64 t1 = now_ns();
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
	i64 pace_ns = 0;	  // 0: read as fast as possible
	std::size_t tick_bytes = 0; // taken per pace_ns
	bool verify = false;
	i64 mark_every = 0; // time each multiple of this many bytes
};

struct reader_result {
	i64 total = 0;
	i64 reached_ns = 0; // when `expected` bytes had arrived
	bool content_ok = true;
	std::vector<i64> marks;
};

[[noreturn]] void reader_main(const reader_opts &o, int out)
{
	alarm(180);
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
			const ssize_t n = read(fd, buf.data() + got, want - got);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				eof = true;
				break;
			}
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
			   " content_ok=" + (ok ? "1" : "0") + " marks=";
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

std::string module_path;
std::string shim_path;
std::string fifo_path;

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

struct run_out {
	kv player;
	kv reader;
};

run_out run_case(const std::vector<std::string> &player_args, const reader_opts &ro, bool preload)
{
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

	std::vector<std::string> args = {self_exe, "play", "fifo=" + fifo_path, "module=" + module_path};
	args.insert(args.end(), player_args.begin(), player_args.end());
	const pid_t player = fork();
	if (player == 0) {
		dup2(ppipe[1], 1);
		alarm(180);
		pin_to(player_cpu);
		if (preload)
			setenv("LD_PRELOAD", shim_path.c_str(), 1);
		// TARNELO_BENCH_WRAP="strace -c -o /tmp/p.txt" runs the player
		// under a tool, to find out where its time goes.
		std::vector<std::string> all;
		if (const char *wrap = std::getenv("TARNELO_BENCH_WRAP")) {
			const std::string w = wrap;
			for (std::size_t at = 0; at < w.size();) {
				const std::size_t end = std::min(w.find(' ', at), w.size());
				if (end > at)
					all.push_back(w.substr(at, end - at));
				at = end + 1;
			}
		}
		all.insert(all.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (auto &s : all)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(ppipe[1]);
	run_out out;
	out.player = parse_line(slurp(ppipe[0]));
	close(ppipe[0]);
	int status = 0;
	waitpid(player, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		kill(reader, SIGKILL);
		waitpid(reader, nullptr, 0);
		std::string all;
		for (auto &s : args)
			all += s + " ";
		die("player failed (%s)", all.c_str());
	}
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
	unsigned frame; // bytes
	unsigned period; // frames
	unsigned buffer; // frames
};

std::vector<std::string> shape_args(const pcm_shape &s)
{
	return {std::string("format=") + s.format, "channels=" + std::to_string(s.channels),
		"period=" + std::to_string(s.period), "buffer=" + std::to_string(s.buffer)};
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const std::size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
	// Nearest rank.
	std::sort(v.begin(), v.end());
	const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
	return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

std::vector<std::string> problems;
bool verbose = false;
int content_checks = 0;

// One throughput figure in MB/s (10^6 bytes): from the player's first write
// to the reader's last byte, so the drain's timer tail is not counted.
struct tp_once {
	double mbps;
	double cpu_s_per_gb; // CPU of the playing process
	double writes_per_4k; // its write() calls per 4096 bytes played, refused ones included
};

tp_once throughput_once(const std::string &route, const pcm_shape &s, i64 bytes, bool verify)
{
	bytes -= bytes % s.frame;
	std::vector<std::string> args = {"route=" + route, "mode=stream", "bytes=" + std::to_string(bytes)};
	if (route != "bound") {
		auto sa = shape_args(s);
		args.insert(args.end(), sa.begin(), sa.end());
	}
	reader_opts ro;
	ro.path = fifo_path;
	ro.expected = bytes;
	ro.verify = verify;
	const run_out r = run_case(args, ro, false);
	const i64 total = num(r.reader, "total");
	if (total != bytes)
		problems.push_back(route + " " + s.format + ": reader got " + std::to_string(total) + " of " +
				   std::to_string(bytes) + " bytes");
	content_checks += verify ? 1 : 0;
	if (verify && num(r.reader, "content_ok") != 1)
		problems.push_back(route + " " + s.format + ": the bytes read differ from the bytes played");
	const i64 span = num(r.reader, "reached_ns") - num(r.player, "start_ns");
	return {static_cast<double>(bytes) * 1e3 / static_cast<double>(span),
		static_cast<double>(num(r.player, "cpu_us")) * 1e3 / static_cast<double>(bytes),
		static_cast<double>(num(r.player, "syscw")) * 4096.0 / static_cast<double>(bytes)};
}

struct tp {
	double plugin, file, bound;		 // MB/s, medians
	double plugin_cpu, file_cpu, bound_cpu; // CPU s per GB, medians
	std::string plugin_range, file_range, bound_range; // MB/s, slowest to fastest run
	double plugin_writes, file_writes, bound_writes; // write() calls per 4096 bytes, medians
};

std::string range(const std::vector<double> &v)
{
	const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
	char b[64];
	std::snprintf(b, sizeof b, "%.0f–%.0f", *lo, *hi);
	return b;
}

// The routes alternate within each repetition so that drifts of the machine
// hit all of them alike; one untimed run of each checks every byte first.
tp throughput(const pcm_shape &s, i64 bytes, int reps)
{
	const i64 check = std::min<i64>(bytes, 32 << 20);
	throughput_once("plugin", s, check, true);
	throughput_once("file", s, check, true);
	std::vector<double> p, f, b, pc, fc, bc, pw, fw, bw;
	for (int i = 0; i < reps; ++i) {
		const tp_once rp = throughput_once("plugin", s, bytes, false);
		const tp_once rf = throughput_once("file", s, bytes, false);
		const tp_once rb = throughput_once("bound", s, bytes, false);
		p.push_back(rp.mbps);
		f.push_back(rf.mbps);
		b.push_back(rb.mbps);
		pc.push_back(rp.cpu_s_per_gb);
		fc.push_back(rf.cpu_s_per_gb);
		bc.push_back(rb.cpu_s_per_gb);
		pw.push_back(rp.writes_per_4k);
		fw.push_back(rf.writes_per_4k);
		bw.push_back(rb.writes_per_4k);
		if (verbose)
			std::fprintf(stderr,
				     "bench:   %s %u ch period %u, CPUs %d/%d: plugin %.0f, file %.0f, bound %.0f MB/s;"
				     " CPU s/GB %.3f %.3f %.3f\n",
				     s.format, s.channels, s.period, reader_cpu, player_cpu, rp.mbps, rf.mbps, rb.mbps,
				     rp.cpu_s_per_gb, rf.cpu_s_per_gb, rb.cpu_s_per_gb);
	}
	return {median(p),  median(f),	median(b),  median(pc), median(fc), median(bc),
		range(p),   range(f),	range(b),   median(pw), median(fw), median(bw)};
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
};

void cpu_at_realtime(cpu_fig &fig, const std::string &route, const pcm_shape &s, unsigned rate, double seconds)
{
	const i64 bytes = static_cast<i64>(seconds * rate) * s.frame;
	std::vector<std::string> args = {"route=" + route, "mode=stream", "bytes=" + std::to_string(bytes)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	ro.expected = bytes;
	const run_out r = run_case(args, ro, false);
	if (num(r.reader, "total") != bytes)
		problems.push_back(route + " at real time: reader got " + r.reader.at("total") + " of " +
				   std::to_string(bytes) + " bytes");
	const double audio_s = static_cast<double>(bytes / s.frame) / rate;
	const double cpu_s = static_cast<double>(num(r.player, "cpu_us")) / 1e6;
	// Totals over the runs, so the figure is that of one long run.
	const double total = fig.audio_s + audio_s;
	fig.cpu_s_per_min = (fig.cpu_s_per_min * fig.audio_s / 60.0 + cpu_s) * 60.0 / total;
	fig.wakeups_per_s = (fig.wakeups_per_s * fig.audio_s + static_cast<double>(num(r.player, "switches"))) / total;
	fig.writes_per_s = (fig.writes_per_s * fig.audio_s + static_cast<double>(num(r.player, "syscw"))) / total;
	fig.audio_s = total;
	fig.runs.push_back(cpu_s * 60.0 / audio_s);
}

struct alloc_fig {
	double per_s;
	double per_period;
	double frees_per_s;
	i64 setup; // allocations while opening and setting up
};

alloc_fig allocations(const std::string &route, const pcm_shape &s, unsigned rate, double warm_s, double window_s)
{
	const i64 warm = static_cast<i64>(warm_s * rate) * s.frame;
	const i64 window = static_cast<i64>(window_s * rate) * s.frame;
	std::vector<std::string> args = {"route=" + route, "mode=alloc", "warm_bytes=" + std::to_string(warm),
					 "window_bytes=" + std::to_string(window)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	ro.expected = warm + window;
	const run_out r = run_case(args, ro, true);
	const double allocs = static_cast<double>(num(r.player, "malloc") + num(r.player, "calloc") +
						  num(r.player, "realloc") + num(r.player, "aligned"));
	const double secs = static_cast<double>(num(r.player, "window_ns")) / 1e9;
	const double periods = static_cast<double>(num(r.player, "frames")) / s.period;
	return {allocs / secs, allocs / periods, static_cast<double>(num(r.player, "free")) / secs, num(r.player, "setup")};
}

struct drain_fig {
	double median_ms, p95_ms, max_ms;
	std::size_t runs;
};

drain_fig drain_end(const std::string &route, const pcm_shape &s, unsigned rate, int runs)
{
	// 100 ms of audio per run: it all fits in the FIFO, so the drain starts
	// while the reader still has five 20 ms reads to go.
	const i64 run_bytes = static_cast<i64>(rate / 10) * s.frame;
	std::vector<std::string> args = {"route=" + route, "mode=drain", "runs=" + std::to_string(runs),
					 "run_bytes=" + std::to_string(run_bytes)};
	auto sa = shape_args(s);
	args.insert(args.end(), sa.begin(), sa.end());
	reader_opts ro = realtime_reader(s, rate);
	ro.expected = run_bytes * runs;
	ro.mark_every = run_bytes;
	const run_out r = run_case(args, ro, false);
	const auto drained = parse_list(r.player.at("drain_ns"));
	const auto last_byte = parse_list(r.reader.at("marks"));
	if (drained.size() != static_cast<std::size_t>(runs) || last_byte.size() != drained.size())
		die("drain %s: %zu drains, %zu final bytes", route.c_str(), drained.size(), last_byte.size());
	std::vector<double> ms;
	for (std::size_t i = 0; i < drained.size(); ++i)
		ms.push_back(static_cast<double>(drained[i] - last_byte[i]) / 1e6);
	return {median(ms), percentile(ms, 95), *std::max_element(ms.begin(), ms.end()), ms.size()};
}

// ---- the table ----

std::string fmt(const char *f, ...)
{
	char b[256];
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

int orchestrate(int argc, char **argv)
{
	double rt_seconds = 6;
	int rt_runs = 3;
	int drain_runs = 100;
	i64 main_bytes = 256 << 20;
	i64 sweep_bytes = 128 << 20;
	int reps = 9;
	int sweep_reps = 3;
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
			module_path = value();
		else if (a == "--shim")
			shim_path = value();
		else if (a == "--rt-seconds")
			rt_seconds = std::atof(value().c_str());
		else if (a == "--rt-runs")
			rt_runs = std::atoi(value().c_str());
		else if (a == "--drain-runs")
			drain_runs = std::atoi(value().c_str());
		else if (a == "--reps")
			reps = sweep_reps = std::atoi(value().c_str());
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
	if (module_path.empty() || shim_path.empty())
		die("usage: tarnelo_bench --module PATH --shim PATH [--rt-seconds N] [--rt-runs N] [--drain-runs N]"
		    " [--reps N] [--only 12345] [--cpus A,B] [--verbose]");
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
	auto one_cpu = [&] {
		reader_cpu = player_cpu = cpu_a >= 0 ? cpu_a : cpu_b;
	};
	char dir[] = "/tmp/tarnelo-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		die("mkdtemp");
	fifo_path = std::string(dir) + "/fifo";
	if (mkfifo(fifo_path.c_str(), 0600) != 0)
		die("mkfifo");

	{
		const int fd = open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		std::printf("FIFO capacity %d bytes.\n\n", fd < 0 ? -1 : fcntl(fd, F_GETPIPE_SZ));
		if (fd >= 0)
			close(fd);
	}
	two_cpus();
	const unsigned rate = 48000;
	const pcm_shape main_shape{"S16_LE", 2, 4, 1024, 4096};

	auto want = [&](char section) { return only.empty() || only.find(section) != std::string::npos; };
	auto yes = [](bool ok) { return ok ? "reached" : "**not reached**"; };
	std::vector<std::string> rows;
	auto row = [&](const std::string &figure, const std::string &value, const std::string &reference,
		       const std::string &ratio, const std::string &target) {
		rows.push_back("| " + figure + " | " + value + " | " + reference + " | " + ratio + " | " + target + " |");
	};
	auto tp_row = [&](const std::string &figure, const tp &t) {
		row(figure, fmt("%.0f MB/s", t.plugin), fmt("(a) %.0f MB/s · (b) %.0f MB/s", t.file, t.bound),
		    fmt("%.2f · %.2f", t.plugin / t.file, t.plugin / t.bound),
		    fmt("≥ 0.80 of (b): %s", yes(t.plugin / t.bound >= 0.8)));
	};

	if (want('1')) {
		progress("1. throughput, unthrottled reader");
		auto section = [&](const char *where) {
			const tp t = throughput(main_shape, main_bytes, reps);
			const std::string value = fmt("%.0f MB/s (runs %s)", t.plugin, t.plugin_range.c_str());
			row(fmt("1. throughput, unthrottled reader, %s: %lld MiB of S16_LE 2 ch, period 1024 / buffer 4096 "
				"frames, median of %d",
				where, main_bytes >> 20, reps),
			    value, fmt("(a) file + null: %.0f MB/s (runs %s)", t.file, t.file_range.c_str()),
			    fmt("%.2f", t.plugin / t.file), "");
			row(fmt("1. the same, %s, against the write-rule bound", where), value,
			    fmt("(b) loop of 4096-byte writes: %.0f MB/s (runs %s)", t.bound, t.bound_range.c_str()),
			    fmt("%.2f", t.plugin / t.bound), fmt("≥ 0.80: %s", yes(t.plugin / t.bound >= 0.8)));
			row(fmt("1. CPU of the playing process per GB played, %s", where), fmt("%.3f s", t.plugin_cpu),
			    fmt("(a) %.3f s · (b) %.3f s", t.file_cpu, t.bound_cpu),
			    fmt("%.2f · %.2f", t.plugin_cpu / t.file_cpu, t.plugin_cpu / t.bound_cpu), "");
			row(fmt("1. its write() calls per 4096 bytes played, refused ones (EAGAIN) included, %s", where),
			    fmt("%.2f", t.plugin_writes), fmt("(a) %.2f · (b) %.2f", t.file_writes, t.bound_writes),
			    fmt("%.2f · %.2f", t.plugin_writes / t.file_writes, t.plugin_writes / t.bound_writes), "");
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
		cpu_fig p, f;
		for (int i = 0; i < rt_runs; ++i) {
			cpu_at_realtime(p, "plugin", main_shape, rate, rt_seconds);
			cpu_at_realtime(f, "file", main_shape, rate, rt_seconds);
		}
		auto each = [](const cpu_fig &c) {
			std::string out;
			for (double v : c.runs)
				out += (out.empty() ? "" : " / ") + fmt("%.3f", v);
			return out;
		};
		row(fmt("2. CPU of the playing process per minute of audio (%d runs of %.0f s at real time, alternating, "
			"scaled)",
			rt_runs, rt_seconds),
		    fmt("%.4f s (runs: %s)", p.cpu_s_per_min, each(p).c_str()),
		    fmt("file + null: %.4f s (runs: %s)", f.cpu_s_per_min, each(f).c_str()),
		    fmt("%.2f", p.cpu_s_per_min / f.cpu_s_per_min), fmt("≤ 1: %s", yes(p.cpu_s_per_min <= f.cpu_s_per_min)));
		row("2. its wake-ups (voluntary + involuntary context switches) per second", fmt("%.1f", p.wakeups_per_s),
		    fmt("file + null: %.1f", f.wakeups_per_s), fmt("%.2f", p.wakeups_per_s / f.wakeups_per_s), "");
		row("2. its write() calls per second, refused ones (EAGAIN) included", fmt("%.1f", p.writes_per_s),
		    fmt("file + null: %.1f", f.writes_per_s), fmt("%.2f", p.writes_per_s / f.writes_per_s), "");
	}
	if (want('3')) {
		progress("3. drain end");
		const drain_fig p = drain_end("plugin", main_shape, rate, drain_runs);
		const drain_fig f = drain_end("file", main_shape, rate, std::min(drain_runs, 50));
		row(fmt("3. drain end (reader's last byte to drain's return), median of %zu runs", p.runs),
		    fmt("%.1f ms", p.median_ms), "timer period 25 ms", fmt("%.2f", p.median_ms / 25.0), "");
		row("3. drain end, 95th percentile", fmt("%.1f ms", p.p95_ms), "timer period 25 ms",
		    fmt("%.2f", p.p95_ms / 25.0), fmt("≤ 30 ms: %s", yes(p.p95_ms <= 30.0)));
		row("3. drain end, maximum", fmt("%.1f ms", p.max_ms), "timer period 25 ms", fmt("%.2f", p.max_ms / 25.0),
		    "");
		row(fmt("3. file + null's drain end, median / maximum of %zu runs", f.runs), "",
		    fmt("%.1f / %.1f ms (negative: it returns before the reader has the last byte)", f.median_ms, f.max_ms),
		    "", "");
	}
	if (want('4')) {
		progress("4. allocations");
		const alloc_fig p = allocations("plugin", main_shape, rate, 1.0, 5.0);
		const alloc_fig f = allocations("file", main_shape, rate, 1.0, 5.0);
		row("4. heap allocations per second of steady streaming (5 s at real time, after 1 s)", fmt("%.2f", p.per_s),
		    fmt("file + null: %.2f", f.per_s), "", "");
		row("4. heap allocations per period", fmt("%.3f", p.per_period), fmt("file + null: %.3f", f.per_period), "",
		    fmt("0: %s", yes(p.per_period == 0.0)));
		row("4. frees per second of steady streaming", fmt("%.2f", p.frees_per_s), fmt("file + null: %.2f", f.frees_per_s),
		    "", "");
		row("4. the counter's own check: allocations while opening and setting up the PCM",
		    fmt("%lld", p.setup), fmt("file + null: %lld", f.setup), "", "");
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
			tp_row(fmt("5. throughput on one CPU, %u-byte frames (%s %u ch, period %u / buffer %u frames)", s.frame, s.format,
				   s.channels, s.period, s.buffer),
			       throughput(s, sweep_bytes, sweep_reps));
		progress("5. period sizes");
		for (unsigned period = 64; period <= 8192; period *= 2) {
			const pcm_shape s{"S32_LE", 2, 8, period, 4 * period};
			tp_row(fmt("5. throughput on one CPU, period %u frames (%u bytes), buffer %u frames, S32_LE 2 ch", s.period,
				   s.period * s.frame, s.buffer),
			       throughput(s, sweep_bytes, sweep_reps));
		}
		two_cpus();
	}

	std::printf("| figure | tarnelofifo | reference | ratio | target |\n");
	std::printf("|---|---|---|---|---|\n");
	for (const auto &r : rows)
		std::printf("%s\n", r.c_str());
	std::printf("\n");
	if (problems.empty()) {
		std::printf("Every byte played arrived at the reader, on every route and in every run (byte counts");
		if (content_checks != 0)
			std::printf("; the content itself was compared on %d runs of 32 MiB", content_checks);
		std::printf(").\n");
	} else {
		for (const auto &p : problems)
			std::printf("- PROBLEM: %s\n", p.c_str());
	}
	unlink(fifo_path.c_str());
	rmdir(dir);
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
