// SPDX-License-Identifier: LGPL-2.1-or-later
// The helpers every part of the benchmark uses: the clock, dying with a
// message, the source audio, key=value arguments, medians and percentiles,
// and the memory a delay run's reader shares with its player.
#include "bench.hpp"

#include <fcntl.h>
#include <sys/mman.h>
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

namespace bench {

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

i64 num(const kv &m, const char *key, i64 fallback)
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

} // namespace bench
