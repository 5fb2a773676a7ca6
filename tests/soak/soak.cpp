// SPDX-License-Identifier: LGPL-2.1-or-later
// Long-running stream through the plugin: a seeded writer plays segments of
// random formats, channel counts, access modes and write sizes, stopping and
// restarting between them (drain or drop, then prepare or new hardware
// parameters on the same handle, and fresh opens), while a reader thread
// reads random amounts with random short stalls and checks every byte.
//
// Each segment's bytes are a deterministic function of (segment, byte index),
// so the reader knows exactly which byte must come next. After each segment
// the writer tells the reader how many bytes must have arrived:
//  - drain: every byte played, and the FIFO must be empty when drain returns;
//  - drop without clearing: at least every frame the reader had consumed
//    before the drop (frames played minus the delay measured just before
//    it), and whatever the FIFO held then, in whole frames;
//  - drop with clearing: the reader is paused on a frame boundary first, so
//    what arrived is a prefix of what was played; what a sound card would
//    have played by the drop stays in the FIFO, so more of it may arrive,
//    in whole frames.
// The writer waits for the reader to reach that count before the next
// segment, so nothing can be attributed to the wrong segment.
//
// Usage: tarnelo_soak [total_bytes [seed]]   (sizes take K, M, G suffixes)
// A longer soak, e.g. 64 GiB:  build/<dir>/tests/soak/tarnelo_soak 64G 12345

#include "tarnelo_test.hpp"

#include <alsa/asoundlib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::uint64_t mix(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

// Byte i of segment stream `key`: little-endian bytes of mix(key + i / 8).
void fill_pattern(std::uint64_t key, std::uint64_t pos, std::uint8_t *out, std::size_t n)
{
	while (n > 0 && (pos & 7) != 0) {
		*out++ = static_cast<std::uint8_t>(mix(key + (pos >> 3)) >> ((pos & 7) * 8));
		++pos;
		--n;
	}
	for (; n >= 8; n -= 8, pos += 8, out += 8) {
		const std::uint64_t w = mix(key + (pos >> 3));
		for (int b = 0; b < 8; ++b)
			out[b] = static_cast<std::uint8_t>(w >> (b * 8));
	}
	for (; n > 0; --n, ++pos)
		*out++ = static_cast<std::uint8_t>(mix(key + (pos >> 3)) >> ((pos & 7) * 8));
}

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(stderr, "soak: %s\n", what.c_str());
	std::fflush(stderr);
	std::_Exit(1);
}

void check(int err, const char *what)
{
	if (err < 0)
		fail(std::string(what) + ": " + snd_strerror(err));
}

struct segment {
	std::uint64_t number;
	std::uint64_t key;
	std::size_t frame_bytes;
	std::int64_t final_bytes = -1; // unknown while the segment plays
};

struct counters {
	std::uint64_t verified = 0;
	std::uint64_t lost = 0;
	std::uint64_t duplicated = 0;
	std::uint64_t misplaced = 0;
	std::uint64_t torn_frames = 0;
};

std::atomic<std::uint64_t> progress{0};

// Reads the FIFO and checks each byte against the segment it must belong to.
class verifier {
public:
	verifier(const std::string &path, std::uint64_t seed) : rng_(seed)
	{
		fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
			fail("cannot open the FIFO for reading");
		thread_ = std::thread([this] { run(); });
	}

	~verifier()
	{
		if (thread_.joinable())
			thread_.join();
		close(fd_);
		close(wake_[0]);
		close(wake_[1]);
	}

	int fd() const { return fd_; }

	void begin_segment(std::uint64_t number, std::uint64_t key, std::size_t frame_bytes)
	{
		std::lock_guard<std::mutex> g(m_);
		segs_.push_back({number, key, frame_bytes});
	}

	// Declares how many bytes of the current segment are to arrive, when
	// the rest of them comes only with the next segment.
	void close_segment(std::uint64_t bytes)
	{
		std::lock_guard<std::mutex> g(m_);
		segs_.back().final_bytes = static_cast<std::int64_t>(bytes);
	}

	// Declares how many bytes of the current segment must arrive, and waits
	// until they have. Whatever did not come in time counts as lost.
	void end_segment(std::uint64_t bytes)
	{
		std::unique_lock<std::mutex> g(m_);
		segs_.back().final_bytes = static_cast<std::int64_t>(bytes);
		poke();
		const bool done = cv_.wait_for(g, std::chrono::seconds(60), [&] {
			skip_finished();
			return (cur_ + 1 == segs_.size() && pos_ >= bytes) || eof_;
		});
		skip_finished();
		if (!done || pos_ < bytes) {
			std::fprintf(stderr, "soak: segment %llu: %llu of %llu bytes arrived\n",
				     static_cast<unsigned long long>(segs_.back().number),
				     static_cast<unsigned long long>(pos_), static_cast<unsigned long long>(bytes));
			stats_.lost += bytes - std::min<std::uint64_t>(pos_, bytes);
		}
	}

	// Stops the reader on a whole frame of the current segment and returns
	// the bytes of it that arrived so far.
	// While it waits, `nudge` lets the plugin write the rest of a frame
	// that a partial write left with it.
	std::uint64_t pause(bool whole_frame = true, const std::function<void()> &nudge = {})
	{
		std::unique_lock<std::mutex> g(m_);
		pause_req_ = true;
		whole_frame_ = whole_frame;
		poke();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!cv_.wait_for(g, std::chrono::milliseconds(5), [&] { return paused_ || eof_; })) {
			if (std::chrono::steady_clock::now() > deadline)
				fail("the reader did not pause");
			if (nudge) {
				g.unlock();
				nudge();
				g.lock();
			}
		}
		skip_finished();
		return cur_ + 1 == segs_.size() ? pos_ : 0;
	}

	void resume()
	{
		std::lock_guard<std::mutex> g(m_);
		pause_req_ = false;
		cv_.notify_all();
	}

	// Waits for end of file after the PCM was closed.
	void finish()
	{
		{
			std::unique_lock<std::mutex> g(m_);
			poke();
			if (!cv_.wait_for(g, std::chrono::seconds(60), [&] { return eof_; }))
				fail("no end of file after close");
		}
		thread_.join();
	}

	counters stats()
	{
		std::lock_guard<std::mutex> g(m_);
		return stats_;
	}

private:
	void poke()
	{
		const char b = 1;
		(void)!write(wake_[1], &b, 1);
	}

	std::size_t read_size()
	{
		const unsigned r = rng_() % 8;
		if (r == 0)
			return 1 + rng_() % 16;
		if (r <= 2)
			return 17 + rng_() % 4079;
		return 4096 + rng_() % (131072 - 4096);
	}

	// Moves past segments that are complete once a later one has begun,
	// including those of which nothing was to arrive.
	void skip_finished()
	{
		while (cur_ + 1 < segs_.size() && segs_[cur_].final_bytes >= 0 &&
		       pos_ >= static_cast<std::uint64_t>(segs_[cur_].final_bytes)) {
			++cur_;
			pos_ = 0;
		}
	}

	// Reads the rest of a frame that the reader took only part of. A write
	// the FIFO took only in part leaves the rest of its last frame with the
	// plugin, which writes it before anything else: it comes soon.
	void complete_frame(std::unique_lock<std::mutex> &g)
	{
		const segment &s = segs_[cur_];
		const std::size_t part = pos_ % s.frame_bytes;
		if (part == 0)
			return;
		std::uint8_t buf[128];
		const std::size_t need = s.frame_bytes - part;
		ssize_t n = 0;
		for (int tries = 0; tries < 2000 && n < static_cast<ssize_t>(need); ++tries) {
			const ssize_t got = read(fd_, buf + n, need - static_cast<std::size_t>(n));
			if (got > 0) {
				n += got;
			} else {
				g.unlock();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				g.lock();
			}
		}
		if (n != static_cast<ssize_t>(need)) {
			std::fprintf(stderr, "soak: torn frame: %zu of %zu bytes queued after a partial frame\n",
				     n < 0 ? std::size_t{0} : static_cast<std::size_t>(n), need);
			++stats_.torn_frames;
		}
		if (n > 0)
			check_bytes(buf, static_cast<std::size_t>(n));
	}

	// Checks received bytes against the current segment; called with m_ held.
	void check_bytes(const std::uint8_t *data, std::size_t n)
	{
		while (n > 0) {
			if (cur_ >= segs_.size()) {
				stats_.duplicated += n;
				return;
			}
			segment &s = segs_[cur_];
			if (s.final_bytes >= 0 && pos_ >= static_cast<std::uint64_t>(s.final_bytes)) {
				if (cur_ + 1 < segs_.size()) {
					++cur_;
					pos_ = 0;
					continue;
				}
				// Nothing of a next segment was written yet.
				std::fprintf(stderr, "soak: %zu bytes after the end of segment %llu\n", n,
					     static_cast<unsigned long long>(s.number));
				stats_.duplicated += n;
				return;
			}
			std::size_t take = n;
			if (s.final_bytes >= 0)
				take = std::min<std::uint64_t>(take, static_cast<std::uint64_t>(s.final_bytes) - pos_);
			expected_.resize(take);
			fill_pattern(s.key, pos_, expected_.data(), take);
			std::int64_t shift = 0;
			if (std::memcmp(expected_.data(), data, take) == 0)
				stats_.verified += take;
			else
				shift = diagnose(s, data, take);
			pos_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(pos_ + take) + shift);
			data += take;
			n -= take;
		}
	}

	// Tells a gap or a repeat from damage by looking for where the received
	// bytes do match, near the expected position. Returns how far the
	// stream has moved from where it should be.
	std::int64_t diagnose(const segment &s, const std::uint8_t *data, std::size_t n)
	{
		std::size_t i = 0;
		while (i < n && data[i] == expected_[i])
			++i;
		stats_.verified += i;
		std::fprintf(stderr, "soak: segment %llu byte %llu differs (frame %zu bytes)\n",
			     static_cast<unsigned long long>(s.number), static_cast<unsigned long long>(pos_ + i),
			     s.frame_bytes);
		const std::size_t probe = std::min<std::size_t>(n - i, 64);
		std::vector<std::uint8_t> window(probe);
		for (std::int64_t d = 1; d <= 1 << 20; ++d) {
			for (const std::int64_t off : {d, -d}) {
				const std::int64_t at = static_cast<std::int64_t>(pos_ + i) + off;
				if (at < 0)
					continue;
				fill_pattern(s.key, static_cast<std::uint64_t>(at), window.data(), probe);
				if (std::memcmp(window.data(), data + i, probe) == 0) {
					std::fprintf(stderr, "soak: stream %s %lld bytes there\n",
						     off > 0 ? "skips" : "repeats", static_cast<long long>(d));
					(off > 0 ? stats_.lost : stats_.duplicated) += static_cast<std::uint64_t>(d);
					return off;
				}
			}
		}
		for (; i < n; ++i)
			stats_.misplaced += data[i] != expected_[i];
		return 0;
	}

	void run()
	{
		std::vector<std::uint8_t> buf(131072);
		for (;;) {
			{
				std::unique_lock<std::mutex> g(m_);
				if (pause_req_) {
					skip_finished();
					if (cur_ < segs_.size() && whole_frame_)
						complete_frame(g);
					paused_ = true;
					cv_.notify_all();
					cv_.wait(g, [&] { return !pause_req_; });
					paused_ = false;
				}
			}
			if (rng_() % 256 == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 3000));
			pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
			if (poll(pfds, 2, 1000) < 0)
				continue;
			if (pfds[1].revents != 0) {
				char drain[64];
				while (read(wake_[0], drain, sizeof drain) > 0) {
				}
			}
			if (pfds[0].revents == 0)
				continue;
			const ssize_t n = read(fd_, buf.data(), read_size());
			if (n < 0)
				continue;
			std::lock_guard<std::mutex> g(m_);
			if (n == 0) {
				eof_ = true;
				cv_.notify_all();
				return;
			}
			check_bytes(buf.data(), static_cast<std::size_t>(n));
			progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
			cv_.notify_all();
		}
	}

	int fd_ = -1;
	int wake_[2] = {-1, -1};
	std::mt19937_64 rng_;
	std::mutex m_;
	std::condition_variable cv_;
	std::vector<segment> segs_;
	std::size_t cur_ = 0;
	std::uint64_t pos_ = 0;
	bool pause_req_ = false;
	bool whole_frame_ = true;
	bool paused_ = false;
	bool eof_ = false;
	counters stats_;
	std::vector<std::uint8_t> expected_;
	std::thread thread_;
};

struct stream_params {
	snd_pcm_format_t format;
	unsigned channels;
	unsigned rate;
	snd_pcm_access_t access;
	snd_pcm_uframes_t buffer = 0; // as negotiated
	snd_pcm_uframes_t period = 0;
	std::size_t frame_bytes = 0;
};

constexpr snd_pcm_format_t formats[] = {
	SND_PCM_FORMAT_S8,	 SND_PCM_FORMAT_U8,	 SND_PCM_FORMAT_S16_LE,	   SND_PCM_FORMAT_U16_BE,
	SND_PCM_FORMAT_S24_3LE,	 SND_PCM_FORMAT_S24_3BE, SND_PCM_FORMAT_U20_3LE,   SND_PCM_FORMAT_S24_LE,
	SND_PCM_FORMAT_S32_BE,	 SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE,
};

constexpr unsigned rates[] = {8000, 22050, 44100, 48000, 96000, 192000, 384000};

// Frames of 3, 6, 128 and 1 bytes come first, whatever the seed.
constexpr std::pair<snd_pcm_format_t, unsigned> first_shapes[] = {
	{SND_PCM_FORMAT_S24_3LE, 1},
	{SND_PCM_FORMAT_S24_3LE, 2},
	{SND_PCM_FORMAT_FLOAT64_LE, 16},
	{SND_PCM_FORMAT_U8, 1},
	{SND_PCM_FORMAT_S24_3BE, 16},
};

class soak {
public:
	soak(std::uint64_t total, std::uint64_t seed) : total_(total), seed_(seed), rng_(seed), io_(mix(seed)) {}

	int run()
	{
		const auto t0 = clock_type::now();
		std::thread watchdog([this] { watch(); });
		watchdog.detach();
		tarnelo_test::scratch_fifo fifo;
		bool clear = false;
		while (played_ < total_ && !failed_) {
			session(fifo.path, clear);
			clear = !clear;
		}
		const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
		const bool ok = !failed_ && stats_.lost == 0 && stats_.duplicated == 0 && stats_.misplaced == 0 &&
				stats_.torn_frames == 0 && stats_.verified == delivered_ && drain_left_ == 0;
		std::printf("soak: seed %llu, %llu bytes verified, %llu lost, %llu duplicated, %llu out of place, "
			    "%llu torn frames, %llu bytes discarded by drops, %llu restarts (%llu opens, %llu "
			    "segments, %llu xruns, %llu rewinds, %llu drops that left a frame to finish), %.1f s, %.0f MB/s%s\n",
			    static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(stats_.verified),
			    static_cast<unsigned long long>(stats_.lost),
			    static_cast<unsigned long long>(stats_.duplicated),
			    static_cast<unsigned long long>(stats_.misplaced),
			    static_cast<unsigned long long>(stats_.torn_frames),
			    static_cast<unsigned long long>(played_ - delivered_),
			    static_cast<unsigned long long>(restarts_), static_cast<unsigned long long>(opens_),
			    static_cast<unsigned long long>(segments_), static_cast<unsigned long long>(xruns_),
			    static_cast<unsigned long long>(rewinds_),
			    static_cast<unsigned long long>(split_drops_),
			    seconds, static_cast<double>(stats_.verified) / seconds / 1e6, ok ? "" : ", FAILED");
		if (stats_.verified != delivered_)
			std::printf("soak: %llu bytes verified, %llu counted as arriving\n",
				    static_cast<unsigned long long>(stats_.verified), static_cast<unsigned long long>(delivered_));
		if (drain_left_ != 0)
			std::printf("soak: %llu bytes were still in the FIFO when a drain returned\n",
				    static_cast<unsigned long long>(drain_left_));
		return ok ? 0 : 1;
	}

private:
	void watch()
	{
		std::uint64_t last = ~0ull;
		for (;;) {
			std::this_thread::sleep_for(std::chrono::seconds(60));
			const std::uint64_t now = progress.load() + segments_.load();
			if (now == last)
				fail("no progress for 60 s (segment " + std::to_string(segments_.load()) + ")");
			last = now;
		}
	}

	std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) { return lo + rng_() % (hi - lo + 1); }

	stream_params choose()
	{
		stream_params p{};
		const std::size_t n = segments_;
		if (n < std::size(first_shapes)) {
			p.format = first_shapes[n].first;
			p.channels = first_shapes[n].second;
		} else {
			p.format = formats[rng_() % std::size(formats)];
			const unsigned r = rng_() % 4;
			p.channels = r == 0 ? 1 : r == 1 ? 16 : static_cast<unsigned>(pick(1, 16));
		}
		p.rate = rates[rng_() % std::size(rates)];
		p.access = rng_() % 2 ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
		return p;
	}

	void set_params(snd_pcm_t *pcm, stream_params &p)
	{
		snd_pcm_hw_params_t *hw;
		snd_pcm_hw_params_alloca(&hw);
		check(snd_pcm_hw_params_any(pcm, hw), "hw_params_any");
		check(snd_pcm_hw_params_set_access(pcm, hw, p.access), "set_access");
		check(snd_pcm_hw_params_set_format(pcm, hw, p.format), "set_format");
		check(snd_pcm_hw_params_set_channels(pcm, hw, p.channels), "set_channels");
		check(snd_pcm_hw_params_set_rate(pcm, hw, p.rate, 0), "set_rate");
		const auto frame = static_cast<snd_pcm_uframes_t>(snd_pcm_format_physical_width(p.format) / 8 * p.channels);
		snd_pcm_uframes_t buffer = pick(1024, 524288) / frame;
		check(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer), "set_buffer_size_near");
		snd_pcm_uframes_t period = pick(512, std::max<std::uint64_t>(512, buffer * frame / 2)) / frame;
		int dir = 0;
		check(snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir), "set_period_size_near");
		check(snd_pcm_hw_params(pcm, hw), "hw_params");
		check(snd_pcm_hw_params_current(pcm, hw), "hw_params_current");
		check(snd_pcm_hw_params_get_buffer_size(hw, &p.buffer), "get_buffer_size");
		check(snd_pcm_hw_params_get_period_size(hw, &p.period, &dir), "get_period_size");
		p.frame_bytes = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
		if (p.frame_bytes != frame)
			fail("unexpected frame size");
	}

	std::uint64_t segment_frames(const stream_params &p)
	{
		const unsigned r = rng_() % 16;
		std::uint64_t bytes;
		if (r == 0)
			return pick(0, 3);
		if (r <= 4)
			bytes = pick(1, 262144);
		else
			bytes = pick(262144, 32ull << 20);
		return std::max<std::uint64_t>(1, bytes / p.frame_bytes);
	}

	// Recovers from an underrun: every frame had left the ring, so the
	// stream goes on where it was.
	void recover(snd_pcm_t *pcm, snd_pcm_sframes_t err)
	{
		if (err != -EPIPE)
			check(static_cast<int>(err), "write");
		++xruns_;
		check(snd_pcm_prepare(pcm), "prepare after xrun");
	}

	// Now and then the writer falls behind, so that the ring runs empty.
	void maybe_stall()
	{
		if (io_() % 512 == 0)
			std::this_thread::sleep_for(std::chrono::microseconds(io_() % 5000));
	}

	// Now and then takes back frames written but not yet consumed by the
	// reader (in the ring or in the FIFO); they are written again, so the
	// stream must show them once.
	void maybe_rewind(snd_pcm_t *pcm, std::uint64_t &at)
	{
		if (io_() % 64 != 0)
			return;
		// What can be taken back counts from the last sync; the module may
		// have sent frames since, at a start.
		if (snd_pcm_avail(pcm) < 0)
			return;
		// As far as alsa-lib allows, all of it included; what the reader
		// had since the last sync stays played. Only all the way back to
		// the segment's start is left out: with both positions 0 again it
		// is the same call as a reset.
		snd_pcm_sframes_t can = snd_pcm_rewindable(pcm);
		if (can > 0 && static_cast<std::uint64_t>(can) >= at)
			can = static_cast<snd_pcm_sframes_t>(at) - 1;
		if (can <= 0)
			return;
		// A quarter of them by all that is rewindable.
		const auto want = static_cast<snd_pcm_uframes_t>(io_() % 4 == 0 ? static_cast<std::uint64_t>(can)
										  : 1 + io_() % static_cast<std::uint64_t>(can));
		const snd_pcm_sframes_t n = snd_pcm_rewind(pcm, want);
		check(static_cast<int>(n), "rewind");
		if (static_cast<std::uint64_t>(n) > at)
			fail("rewound past the segment's start");
		at -= static_cast<std::uint64_t>(n);
		++rewinds_;
	}

	void write_rw(snd_pcm_t *pcm, const stream_params &p, std::uint64_t key, std::uint64_t frames)
	{
		std::uint64_t at = 0;
		while (at < frames) {
			maybe_stall();
			maybe_rewind(pcm, at);
			const unsigned r = io_() % 8;
			snd_pcm_uframes_t want = r == 0 ? 1 + io_() % 4 : 1 + io_() % (r <= 2 ? p.period : 2 * p.buffer);
			want = std::min<std::uint64_t>(want, frames - at);
			buf_.resize(want * p.frame_bytes);
			fill_pattern(key, at * p.frame_bytes, buf_.data(), buf_.size());
			const std::uint8_t *src = buf_.data();
			while (want > 0) {
				const snd_pcm_sframes_t n = snd_pcm_writei(pcm, src, want);
				if (n < 0) {
					recover(pcm, n);
					continue;
				}
				src += static_cast<std::size_t>(n) * p.frame_bytes;
				want -= static_cast<snd_pcm_uframes_t>(n);
				at += static_cast<std::uint64_t>(n);
			}
		}
	}

	void write_mmap(snd_pcm_t *pcm, const stream_params &p, std::uint64_t key, std::uint64_t frames)
	{
		std::uint64_t at = 0;
		while (at < frames) {
			const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
			if (avail < 0) {
				recover(pcm, avail);
				continue;
			}
			if (avail == 0) {
				if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
					check(snd_pcm_start(pcm), "start");
				else if (const int w = snd_pcm_wait(pcm, 10000); w < 0)
					recover(pcm, w);
				continue;
			}
			maybe_stall();
			maybe_rewind(pcm, at);
			const unsigned r = io_() % 8;
			snd_pcm_uframes_t want = r == 0 ? 1 + io_() % 4 : r <= 2 ? 1 + io_() % p.period : p.buffer;
			want = std::min<std::uint64_t>({want, frames - at, static_cast<std::uint64_t>(avail)});
			const snd_pcm_channel_area_t *areas;
			snd_pcm_uframes_t offset;
			snd_pcm_uframes_t got = want;
			check(snd_pcm_mmap_begin(pcm, &areas, &offset, &got), "mmap_begin");
			auto *dst = static_cast<std::uint8_t *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
			fill_pattern(key, at * p.frame_bytes, dst, got * p.frame_bytes);
			const snd_pcm_sframes_t n = snd_pcm_mmap_commit(pcm, offset, got);
			if (n < 0) {
				recover(pcm, n);
				continue; // nothing was committed
			}
			at += static_cast<std::uint64_t>(n);
			if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && io_() % 4 == 0)
				check(snd_pcm_start(pcm), "start");
		}
	}

	// Frames the reader has consumed, from the delay.
	std::uint64_t frames_sent(snd_pcm_t *pcm, std::uint64_t played)
	{
		snd_pcm_sframes_t delay = 0;
		const int err = snd_pcm_delay(pcm, &delay);
		if (err == -EPIPE)
			return played; // an underrun: the ring is empty
		check(err, "delay");
		if (delay < 0 || static_cast<std::uint64_t>(delay) > played)
			fail("delay out of range: " + std::to_string(delay));
		return played - static_cast<std::uint64_t>(delay);
	}

	enum class ending { drain, drop, close };

	// Plays one segment and ends it; returns false if the PCM was closed.
	bool play_segment(snd_pcm_t *&pcm, verifier &reader, const stream_params &p, bool clear, bool last)
	{
		const std::uint64_t key = mix(seed_ * 0x100000001b3ull + segments_);
		const std::uint64_t frames = segment_frames(p);
		reader.begin_segment(segments_, key, p.frame_bytes);
		if (p.access == SND_PCM_ACCESS_RW_INTERLEAVED)
			write_rw(pcm, p, key, frames);
		else
			write_mmap(pcm, p, key, frames);
		played_ += frames * p.frame_bytes;
		++segments_;

		const unsigned r = rng_() % 8;
		const ending how = last && r < 2 ? ending::close : r < 5 ? ending::drain : ending::drop;
		std::uint64_t arrived;
		if (how == ending::drain) {
			// From PREPARED (a short mmap segment) the drain starts the stream.
			check(snd_pcm_drain(pcm), "drain");
			const int left = tarnelo_test::queued_bytes(reader.fd());
			if (left != 0)
				drain_left_ += static_cast<std::uint64_t>(std::max(left, 1));
			arrived = frames * p.frame_bytes;
		} else {
			const std::uint64_t consumed = frames_sent(pcm, frames) * p.frame_bytes;
			std::uint64_t least = consumed;
			if (clear)
				least = reader.pause(true, [pcm] { (void)snd_pcm_avail(pcm); });
			if (how == ending::close) {
				check(snd_pcm_close(pcm), "close");
				pcm = nullptr;
			} else {
				check(snd_pcm_drop(pcm), "drop");
			}
			if (clear)
				reader.resume();
			// Whatever the FIFO kept arrives; then the count is known.
			for (int i = 0; i < 60000 && tarnelo_test::queued_bytes(reader.fd()) > 0; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			arrived = reader.pause(false);
			reader.resume();
			if (arrived < least || arrived > frames * p.frame_bytes)
				fail("after a drop " + std::to_string(arrived) + " bytes arrived, not between " +
				     std::to_string(least) + " and " + std::to_string(frames * p.frame_bytes));
			if (arrived % p.frame_bytes != 0) {
				// The FIFO took the last write only in part: the plugin
				// writes the rest of that frame first when it starts again.
				if (pcm == nullptr)
					fail("a close left part of a frame");
				arrived += p.frame_bytes - arrived % p.frame_bytes;
				reader.close_segment(arrived);
				delivered_ += arrived;
				++split_drops_;
				return true;
			}
		}
		reader.end_segment(arrived);
		delivered_ += arrived;
		const int queued = tarnelo_test::queued_bytes(reader.fd());
		if (queued != 0)
			fail(std::to_string(queued) + " unexpected bytes in the FIFO after segment " +
			     std::to_string(segments_ - 1));
		return pcm != nullptr;
	}

	void session(const std::string &fifo, bool clear)
	{
		verifier reader(fifo, seed_ + opens_ + 1);
		snd_pcm_t *pcm = nullptr;
		const std::string body = "fifo \"" + fifo + "\"\nclear_on_drop \"" + (clear ? "true" : "false") + "\"";
		check(tarnelo_test::open_pcm(&pcm, tarnelo_test::pcm_config("soak", body), "soak"), "open");
		++opens_;
		// Sessions of up to 512 MiB, so that a long soak reopens too.
		const std::uint64_t session_end = std::min(
			total_, played_ + pick(std::min<std::uint64_t>(total_ / 16, 64ull << 20), std::min<std::uint64_t>(total_ / 4, 512ull << 20)) + 1);
		stream_params p = choose();
		set_params(pcm, p);
		for (;;) {
			const bool last = played_ >= session_end;
			if (!play_segment(pcm, reader, p, clear, last))
				break;
			if (last) {
				check(snd_pcm_close(pcm), "close");
				break;
			}
			++restarts_;
			if (segments_ < std::size(first_shapes) || rng_() % 3 == 0) {
				p = choose();
				set_params(pcm, p); // the same handle: hw_free, new parameters, prepare
			} else {
				check(snd_pcm_prepare(pcm), "prepare");
			}
		}
		reader.finish();
		const counters c = reader.stats();
		stats_.verified += c.verified;
		stats_.lost += c.lost;
		stats_.duplicated += c.duplicated;
		stats_.misplaced += c.misplaced;
		stats_.torn_frames += c.torn_frames;
		if (c.lost || c.duplicated || c.misplaced || c.torn_frames)
			failed_ = true;
	}

	std::uint64_t total_;
	std::uint64_t seed_;
	std::mt19937_64 rng_; // the plan: shapes, sizes, endings; the same for a seed
	std::mt19937_64 io_;  // write sizes and stalls, consumed as timing allows
	std::vector<std::uint8_t> buf_;
	std::uint64_t played_ = 0;
	std::uint64_t delivered_ = 0;
	std::uint64_t drain_left_ = 0;
	std::uint64_t split_drops_ = 0;
	std::uint64_t restarts_ = 0;
	std::uint64_t opens_ = 0;
	std::atomic<std::uint64_t> segments_{0};
	std::uint64_t xruns_ = 0;
	std::uint64_t rewinds_ = 0;
	bool failed_ = false;
	counters stats_;
};

std::uint64_t parse_size(const char *text)
{
	char *end = nullptr;
	std::uint64_t n = std::strtoull(text, &end, 10);
	switch (*end) {
	case 'G': case 'g': n <<= 30; break;
	case 'M': case 'm': n <<= 20; break;
	case 'K': case 'k': n <<= 10; break;
	case '\0': break;
	default: fail(std::string("bad size ") + text);
	}
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	const std::uint64_t total = argc > 1 ? parse_size(argv[1]) : 1ull << 30;
	const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
	if (total == 0)
		fail("size must be positive");
	// Left alive: the watchdog thread refers to it until the process exits.
	static soak *const run = new soak(total, seed);
	return run->run();
}
