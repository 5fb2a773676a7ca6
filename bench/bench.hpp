// SPDX-License-Identifier: LGPL-2.1-or-later
// What the files of tarnelo_bench share: the common helpers (common.cpp), the
// player's and the reader's entry points (player.cpp, reader.cpp), the state
// of a run and the measurements with their figures (measure.cpp), and the
// rows of the table (table.cpp). tarnelo_bench.cpp reads the command line,
// runs the sections and prints the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using i64 = long long;

// ---- common helpers (common.cpp) ----

i64 now_ns();
void sleep_until_ns(i64 when);
// Called by die() before it exits, once there is something to clean up.
extern void (*cleanup_hook)();
[[noreturn]] void die(const char *fmt, ...);
std::vector<unsigned char> make_block();

using kv = std::map<std::string, std::string>;

kv parse_kv(int argc, char **argv, int first);
i64 num(const kv &m, const char *key, i64 fallback = -1);
std::string str(const kv &m, const char *key);
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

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

shared_reads *map_shared(const std::string &path);

// ---- player (player.cpp) ----

std::string route_config(const std::string &route, const std::string &fifo, const std::string &module);
int play(const kv &a);

// ---- reader (reader.cpp) ----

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

[[noreturn]] void reader_main(const reader_opts &o, int out);

// ---- orchestration (measure.cpp) ----

extern std::string self_exe;
// CPUs for the reader and the player, or -1 to leave them to the scheduler.
extern int reader_cpu;
extern int player_cpu;

struct module_info {
	std::string path;
	std::string label;
};
extern std::vector<module_info> modules;
extern std::string shim_path;
extern std::string probe_path;
extern std::string bare_path; // the bare external plugin, or empty
extern std::string work_dir;  // the FIFO, configurations, traces
extern std::string audio_dir; // generated WAV files (tmpfs where there is one)
extern std::string fifo_path;
extern std::string aplay_path;
extern std::string strace_path;
extern std::vector<std::string> problems;
extern bool verbose;
extern int content_checks;

struct pcm_shape {
	const char *format;
	unsigned channels;
	unsigned frame;	 // bytes
	unsigned period; // frames
	unsigned buffer; // frames
};

// Who plays: the plugin (one of the modules), file + null, the bare
// external plugin, or a bound: a loop of blocking write() calls of one size.
struct route {
	enum kind_t { plugin, file, bound, bare } kind;
	int module = 0;			// plugin
	std::size_t chunk = 0;		// bound
	int pipe_size = 0;		// bound: the FIFO's size, or 0 for the default
	bool polls = false;		// bound: non-blocking writes, and a poll for room when it is full
	bool timer = false;		// bare: the position is the reader's, and waits a period clock
	std::string name() const
	{
		if (kind == plugin)
			return modules.size() == 1 ? "plugin" : "plugin " + modules[static_cast<std::size_t>(module)].label;
		if (kind == file)
			return "file";
		if (kind == bare)
			return timer ? "bare plugin, timer waits" : "bare plugin";
		return "bound " + std::to_string(chunk) + (pipe_size != 0 ? " in " + std::to_string(pipe_size) : "") +
		       (polls ? " polling" : "");
	}
};

extern const route file_route;
extern const route bare_route;
extern const route bare_timer_route;
std::vector<route> plugin_routes();

// aplay's choice for a 48 kHz S16_LE stereo WAV: a 500 ms buffer, four periods.
constexpr unsigned aplay_period = 6000;
constexpr unsigned aplay_buffer = 24000;
constexpr unsigned aplay_frame = 4;
extern std::string wav_path;
void ensure_wav(i64 bytes);

// What is played: the own client with a shape, or a real aplay with its own
// choice of buffer.
struct stream_case {
	pcm_shape shape;
	bool aplay = false;
	// The benchmark's client as mpv plays: snd_pcm_wait, then one write of
	// everything that is free, rather than one period per blocking write.
	bool fill = false;
};

// One throughput figure in MB/s (10^6 bytes): from the player's first write
// to the reader's last byte, so the drain's timer tail is not counted.
struct tp_once {
	double mbps;
	double cpu_s_per_gb;  // CPU of the playing process
	double writes_per_4k; // its write() calls per 4096 bytes played, refused ones included
};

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
	tp_runs bare;	    // the bare external plugin, when there is one
};

tp throughput(const stream_case &c, i64 bytes, int reps, bool ring_bound = false);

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

i64 realtime_bytes(const stream_case &c, unsigned rate, double seconds);
void cpu_at_realtime(cpu_fig &fig, const route &r, const stream_case &c, unsigned rate, double seconds);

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

syscall_fig syscalls_at_realtime(const route &r, const stream_case &c, unsigned rate, double seconds);

struct alloc_fig {
	double per_s;
	double per_period;
	double frees_per_s;
	i64 setup; // allocations while opening and setting up
};

alloc_fig allocations(const route &r, const pcm_shape &s, unsigned rate, double warm_s, double window_s);

struct drain_fig {
	double median_ms, p95_ms, max_ms;
	std::size_t runs;
};

drain_fig drain_end(const route &r, const pcm_shape &s, unsigned rate, int runs);

struct delay_fig {
	i64 samples = 0;
	double err_med_abs = 0, err_max_abs = 0, err_med = 0; // frames
	i64 latency_n = 0;
	double lat_med_ms = 0, lat_p95_ms = 0;
	i64 short_reads = 0;
};

extern shared_reads *shared;
extern std::string shared_path;
delay_fig delay_run(const route &r, const pcm_shape &s, unsigned rate, double seconds, double warm_s);

// ---- the table (table.cpp) ----

std::string fmt(const char *f, ...);
void progress(const char *what);

// One module's part of a row.
struct cell {
	std::string value, ratio, target;
};

void row(const std::string &figure, std::vector<cell> cells, const std::string &reference);

// Runs `make` for every module.
template <class F> std::vector<cell> per_module(F make)
{
	std::vector<cell> out;
	for (std::size_t i = 0; i < modules.size(); ++i)
		out.push_back(make(i));
	return out;
}

const char *yes(bool ok);
std::string safe_ratio(double a, double b, const char *f = "%.2f");
void print_table();
void tp_row(const std::string &figure, const tp &t, unsigned period_bytes);
void cpu_rows(const std::string &what, const std::string &where, const tp &t);
std::string by_call(const syscall_fig &f);
double total_calls(const syscall_fig &f);

} // namespace bench
