// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into a real aplay: marks the window from its first
// snd_pcm_writei to the return of its snd_pcm_drain, so that aplay's figures
// cover the same span as the benchmark's own player (its start-up, reading
// the configuration and opening the WAV, is left out). At the drain's return
// it writes one line of key=value pairs to the file TARNELO_BENCH_PROBE_OUT.
// With TARNELO_BENCH_MARKS set it also makes two recognisable access() calls
// at both ends of the window, for a pass under strace to cut its trace.
#include <alsa/asoundlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using i64 = long long;

i64 now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct usage {
	i64 cpu_us = 0;
	i64 switches = 0;
	i64 write_calls = 0;
};

// The kernel's syscw: write() calls, refused ones included. Read with plain
// system calls so that the window's own cost stays a few microseconds.
i64 write_calls()
{
	char buf[512];
	const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	i64 v = -1;
	for (char *p = buf; p != nullptr && *p != 0;) {
		if (std::sscanf(p, "syscw: %lld", &v) == 1)
			break;
		p = std::strchr(p, '\n');
		if (p != nullptr)
			++p;
	}
	return v;
}

usage usage_now()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return {static_cast<i64>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000 + ru.ru_utime.tv_usec +
			ru.ru_stime.tv_usec,
		static_cast<i64>(ru.ru_nvcsw + ru.ru_nivcsw), write_calls()};
}

void mark(const char *which)
{
	if (std::getenv("TARNELO_BENCH_MARKS") != nullptr)
		(void)access(which, F_OK);
}

bool started = false;
i64 start_ns = 0;
usage start_usage;
i64 writei_calls = 0;
snd_pcm_uframes_t period = 0;
snd_pcm_uframes_t buffer = 0;

} // namespace

extern "C" {

#define EXPORT __attribute__((visibility("default")))

EXPORT snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *pcm, const void *data, snd_pcm_uframes_t frames)
{
	using fn = snd_pcm_sframes_t (*)(snd_pcm_t *, const void *, snd_pcm_uframes_t);
	static const auto next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
	if (!started) {
		started = true;
		// Looked up rather than linked, so that the probe loads into any
		// process (strace too, which gets the same environment).
		using params_fn = int (*)(snd_pcm_t *, snd_pcm_uframes_t *, snd_pcm_uframes_t *);
		if (auto get = reinterpret_cast<params_fn>(dlsym(RTLD_DEFAULT, "snd_pcm_get_params")))
			(void)get(pcm, &buffer, &period);
		start_usage = usage_now();
		start_ns = now_ns();
		// After the reads of the counters, so that a trace's window holds none of them.
		mark("/tarnelo-bench-mark/start");
	}
	++writei_calls;
	return next(pcm, data, frames);
}

EXPORT int snd_pcm_drain(snd_pcm_t *pcm)
{
	using fn = int (*)(snd_pcm_t *);
	static const auto next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "snd_pcm_drain"));
	const int err = next(pcm);
	if (!started)
		return err;
	const i64 end_ns = now_ns();
	mark("/tarnelo-bench-mark/end");
	const usage end = usage_now();
	if (const char *out = std::getenv("TARNELO_BENCH_PROBE_OUT")) {
		if (FILE *f = std::fopen(out, "w")) {
			std::fprintf(f,
				     "start_ns=%lld end_ns=%lld cpu_us=%lld switches=%lld syscw=%lld writei=%lld "
				     "period=%lu buffer=%lu drain_err=%d\n",
				     start_ns, end_ns, end.cpu_us - start_usage.cpu_us, end.switches - start_usage.switches,
				     end.write_calls - start_usage.write_calls, writei_calls,
				     static_cast<unsigned long>(period), static_cast<unsigned long>(buffer), err);
			std::fclose(f);
		}
	}
	return err;
}
}
