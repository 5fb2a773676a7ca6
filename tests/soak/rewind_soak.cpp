// SPDX-License-Identifier: LGPL-2.1-or-later
// Rewinds judged by time. A seeded writer plays a stream, rewinding now and
// then by up to all that snd_pcm_rewindable() offers (after a fresh
// position or not), and writes every frame of each write in a version of
// its own; a reader takes 1 byte to 64 KiB at a time with short sleeps and
// notes when each read began. Each frame must arrive once, in order, whole,
// and in the newest version whose write had returned before the read that
// brought it began (or in one written while that read was under way): an
// older one is stale.
//
// Usage: tarnelo_rewind_soak [seed [seconds]]; without arguments, every
// case of the table below once with a fixed seed.

#include "tarnelo_test.hpp"

#include <alsa/asoundlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace tarnelo_test;

std::uint64_t mix(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

// Byte `at` of the stream in version `version`.
std::uint8_t byte_of(std::uint32_t version, std::uint64_t at)
{
	return static_cast<std::uint8_t>(mix((std::uint64_t{version} << 40) ^ (at >> 3)) >> ((at & 7) * 8));
}

struct write_record {
	std::uint64_t from, frames;
	std::uint32_t version;
	clock_type::time_point began, returned;
};

struct read_record {
	std::uint64_t at, bytes; // stream bytes
	clock_type::time_point began, ended;
};

struct soak_case {
	const char *what;
	snd_pcm_format_t format;
	unsigned channels;
	snd_pcm_access_t access;
	int fifo_size;
};

struct tally {
	std::uint64_t frames = 0, stale = 0, torn = 0, wrong = 0;
	bool length_ok = true;
};

class reader_thread {
public:
	reader_thread(const std::string &path, std::uint64_t seed) : rng_(seed), path_(path)
	{
		thread_ = std::thread([this] { run(); });
	}
	~reader_thread()
	{
		if (thread_.joinable())
			thread_.join();
	}
	void join() { thread_.join(); }
	std::vector<std::uint8_t> data;
	std::vector<read_record> reads;

private:
	void run()
	{
		const int fd = tarnelo_test::open_when_written(path_); // returns once the PCM writes
		if (fd < 0)
			return;
		std::vector<std::uint8_t> buf(65536);
		for (;;) {
			const std::size_t want = 1 + rng_() % (rng_() % 4 == 0 ? 65536 : 4096);
			const auto began = clock_type::now();
			const ssize_t n = read(fd, buf.data(), want);
			const auto ended = clock_type::now();
			if (n <= 0)
				break;
			reads.push_back({data.size(), static_cast<std::uint64_t>(n), began, ended});
			data.insert(data.end(), buf.begin(), buf.begin() + n);
			if (rng_() % 4 == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 2000));
		}
		close(fd);
	}
	std::mt19937_64 rng_;
	std::string path_;
	std::thread thread_;
};

tally run_case(const soak_case &c, std::uint64_t seed, double seconds)
{
	tally t;
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	const std::string keys = fifo_key(fifo.path) + "fifo_size " + std::to_string(c.fifo_size);
	if (open_pcm(&pcm, pcm_config("test", keys)) != 0 ||
	    set_hw(pcm, c.format, c.channels, 48000, c.access, 1024, 4096) != 0) {
		std::fprintf(stderr, "%s: cannot set up the PCM\n", c.what);
		t.length_ok = false;
		return t;
	}
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
	const auto total = static_cast<std::uint64_t>(seconds * 48000);
	std::mt19937_64 rng(seed);
	reader_thread reader(fifo.path, seed + 1);
	std::vector<write_record> writes;
	std::vector<std::uint8_t> buf;
	std::uint64_t at = 0;
	std::uint32_t version = 0;
	while (at < total) {
		if (rng() % 8 == 0) {
			if (rng() % 2 == 0)
				(void)snd_pcm_avail(pcm);
			snd_pcm_sframes_t can = snd_pcm_rewindable(pcm);
			// All the way back to the stream's start is a reset.
			can = std::min<snd_pcm_sframes_t>(can, static_cast<snd_pcm_sframes_t>(at) - 1);
			if (can > 0) {
				const unsigned r = rng() % 4;
				const auto want = static_cast<snd_pcm_uframes_t>(
					r == 0 ? can : r == 1 ? std::max<snd_pcm_sframes_t>(can - 1, 1) : 1 + rng() % can);
				const snd_pcm_sframes_t n = snd_pcm_rewind(pcm, want);
				if (n > 0)
					at -= static_cast<std::uint64_t>(n);
			}
		}
		auto want = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(1 + rng() % 2048, total - at));
		++version;
		const auto began = clock_type::now();
		snd_pcm_sframes_t n = 0;
		if (c.access == SND_PCM_ACCESS_RW_INTERLEAVED) {
			buf.resize(want * frame);
			for (std::size_t i = 0; i < buf.size(); ++i)
				buf[i] = byte_of(version, at * frame + i);
			n = snd_pcm_writei(pcm, buf.data(), want);
		} else {
			snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
			if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < want) {
				if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
					(void)snd_pcm_start(pcm);
				else
					(void)snd_pcm_wait(pcm, 1000);
				avail = snd_pcm_avail_update(pcm);
			}
			if (avail > 0) {
				want = std::min<snd_pcm_uframes_t>(want, static_cast<snd_pcm_uframes_t>(avail));
				const snd_pcm_channel_area_t *areas = nullptr;
				snd_pcm_uframes_t offset = 0, got = want;
				if (snd_pcm_mmap_begin(pcm, &areas, &offset, &got) == 0) {
					auto *dst = static_cast<std::uint8_t *>(areas[0].addr) +
						    (areas[0].first + offset * areas[0].step) / 8;
					for (std::size_t i = 0; i < got * frame; ++i)
						dst[i] = byte_of(version, at * frame + i);
					n = snd_pcm_mmap_commit(pcm, offset, got);
				}
			}
		}
		const auto returned = clock_type::now();
		if (n < 0) {
			std::fprintf(stderr, "%s: write: %s\n", c.what, snd_strerror(static_cast<int>(n)));
			(void)snd_pcm_prepare(pcm);
			continue;
		}
		writes.push_back({at, static_cast<std::uint64_t>(n), version, began, returned});
		at += static_cast<std::uint64_t>(n);
	}
	if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
		(void)snd_pcm_start(pcm);
	(void)snd_pcm_drain(pcm);
	snd_pcm_close(pcm);
	reader.join();

	t.length_ok = reader.data.size() == total * frame;
	if (!t.length_ok)
		std::fprintf(stderr, "%s: %zu bytes arrived, %llu written\n", c.what, reader.data.size(),
			     static_cast<unsigned long long>(total * frame));
	// The writes that covered each frame, in the order they returned.
	std::vector<std::vector<const write_record *>> covering(total);
	for (const write_record &w : writes)
		for (std::uint64_t p = w.from; p < w.from + w.frames && p < total; ++p)
			covering[p].push_back(&w);
	const auto matches = [&](std::uint64_t p, std::uint32_t v) {
		for (std::size_t i = 0; i < frame; ++i)
			if (reader.data[p * frame + i] != byte_of(v, p * frame + i))
				return false;
		return true;
	};
	std::size_t r = 0;
	const std::uint64_t frames = std::min<std::uint64_t>(total, reader.data.size() / frame);
	for (std::uint64_t p = 0; p < frames; ++p) {
		while (r + 1 < reader.reads.size() && reader.reads[r].at + reader.reads[r].bytes <= p * frame)
			++r;
		const read_record &first = reader.reads[r];
		std::size_t last_read = r;
		while (last_read + 1 < reader.reads.size() && reader.reads[last_read].at + reader.reads[last_read].bytes < (p + 1) * frame)
			++last_read;
		const read_record &last = reader.reads[last_read];
		++t.frames;
		// The newest version whose write had returned before the read
		// began, and those written while the reads that brought the frame
		// were under way.
		const write_record *expected = nullptr;
		bool ok = false, older = false, any = false;
		for (const write_record *w : covering[p])
			if (w->returned < first.began)
				expected = w;
		for (const write_record *w : covering[p]) {
			if (!matches(p, w->version))
				continue;
			any = true;
			if (w == expected || (w->returned >= first.began && w->began <= last.ended))
				ok = true;
			else
				older = true;
		}
		if (ok)
			continue;
		// The first few that fail, with the versions that covered them.
		if (t.stale + t.wrong + t.torn < 3) {
			const auto us = [&](clock_type::time_point x) {
				return static_cast<long long>(
					std::chrono::duration_cast<std::chrono::microseconds>(x - writes.front().began).count());
			};
			std::fprintf(stderr, "%s: frame %llu, read from %lld to %lld us:", c.what, static_cast<unsigned long long>(p),
				     us(first.began), us(last.ended));
			for (const write_record *w : covering[p])
				std::fprintf(stderr, " [version %u from frame %llu, %lld to %lld us%s]", w->version,
					     static_cast<unsigned long long>(w->from), us(w->began), us(w->returned),
					     matches(p, w->version) ? ", arrived" : "");
			std::fprintf(stderr, "\n");
		}
		if (older)
			++t.stale;
		else if (any)
			++t.wrong;
		else
			++t.torn;
	}
	return t;
}

constexpr soak_case cases[] = {
	{"RW, 1-byte frames", SND_PCM_FORMAT_U8, 1, SND_PCM_ACCESS_RW_INTERLEAVED, 0},
	{"RW, 3-byte frames", SND_PCM_FORMAT_S24_3LE, 1, SND_PCM_ACCESS_RW_INTERLEAVED, 0},
	{"RW, 6-byte frames", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 0},
	{"RW, 128-byte frames", SND_PCM_FORMAT_FLOAT64_LE, 16, SND_PCM_ACCESS_RW_INTERLEAVED, 0},
	{"RW, 6-byte frames, 1 MiB fifo", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_RW_INTERLEAVED, 1 << 20},
	{"RW, 1-byte frames, 1 MiB fifo", SND_PCM_FORMAT_U8, 1, SND_PCM_ACCESS_RW_INTERLEAVED, 1 << 20},
	{"MMAP, 1-byte frames", SND_PCM_FORMAT_U8, 1, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0},
	{"MMAP, 3-byte frames", SND_PCM_FORMAT_S24_3LE, 1, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0},
	{"MMAP, 6-byte frames", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0},
	{"MMAP, 128-byte frames", SND_PCM_FORMAT_FLOAT64_LE, 16, SND_PCM_ACCESS_MMAP_INTERLEAVED, 0},
	{"MMAP, 6-byte frames, 1 MiB fifo", SND_PCM_FORMAT_S24_3LE, 2, SND_PCM_ACCESS_MMAP_INTERLEAVED, 1 << 20},
};

} // namespace

int main(int argc, char **argv)
{
	const std::uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20270104;
	const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
	int failed = 0, passed = 0;
	for (const soak_case &c : cases) {
		const tally t = run_case(c, seed, seconds);
		const bool ok = t.length_ok && t.stale == 0 && t.torn == 0 && t.wrong == 0;
		std::printf("%s %s: %llu frames, %llu stale, %llu torn, %llu in a version not theirs\n", ok ? "ok" : "FAILED",
			    c.what, static_cast<unsigned long long>(t.frames), static_cast<unsigned long long>(t.stale),
			    static_cast<unsigned long long>(t.torn), static_cast<unsigned long long>(t.wrong));
		++(ok ? passed : failed);
	}
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed == 0 ? 0 : 1;
}
