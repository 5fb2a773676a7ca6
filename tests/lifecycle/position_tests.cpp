// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the stream stands: the delay and the position against what the
// reader really read, rewinds into the FIFO, and the PCM as a card whose DMA
// is the reader (frames handed over within the call, exact rewinds, another
// writer, positions across the boundary, a reader that resizes the FIFO).
#include "common.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo_test;
using namespace std::chrono_literals;
using namespace lifecycle;

namespace {

// alsa-lib has no setter for the boundary, yet keeps the one a software
// parameter record carries: the record's field that holds the current
// boundary (a value no other field has) is found and changed.
int set_boundary(snd_pcm_t *pcm, snd_pcm_uframes_t boundary)
{
	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	snd_pcm_uframes_t now = 0;
	int err = snd_pcm_sw_params_current(pcm, sw);
	if (err < 0 || (err = snd_pcm_sw_params_get_boundary(sw, &now)) < 0)
		return err;
	auto *fields = reinterpret_cast<snd_pcm_uframes_t *>(sw);
	const std::size_t count = snd_pcm_sw_params_sizeof() / sizeof(snd_pcm_uframes_t);
	int found = 0;
	for (std::size_t i = 0; i < count; ++i) {
		if (fields[i] == now) {
			fields[i] = boundary;
			++found;
		}
	}
	if (found != 1 || snd_pcm_sw_params_get_boundary(sw, &now) < 0 || now != boundary)
		return -ENOTSUP;
	err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, 4096);
	return err < 0 ? err : snd_pcm_sw_params(pcm, sw);
}

// One sample of silence per channel per frame, as alsa-lib defines it.
bytes silence(snd_pcm_format_t format, unsigned channels, std::size_t frames)
{
	const auto frame = static_cast<std::size_t>(snd_pcm_format_physical_width(format) / 8) * channels;
	bytes out(frame * frames);
	if (!out.empty())
		snd_pcm_format_set_silence(format, out.data(), static_cast<unsigned>(frames * channels));
	return out;
}

} // namespace

// ---- Delay is the truth ----

struct delay_case {
	const char *what;
	snd_pcm_format_t format;
	unsigned channels;
	snd_pcm_uframes_t period;
	snd_pcm_uframes_t buffer;
	int fifo_size;
	long lead_in;
};

void PrintTo(const delay_case &c, std::ostream *os)
{
	*os << c.what;
}

class Delay : public ::testing::TestWithParam<delay_case> {};

// After every write, with the reader stopped so that its count holds still,
// the delay is exactly the frames written (and the lead-in) less the whole
// frames the reader has read: FIFO and ring together. The reader reads odd
// pieces, stops for a while and goes on, and is looked at also when stopped
// inside a frame; the first look is right after the start, before it read
// anything.
TEST_P(Delay, AfterEveryWriteIsWhatTheReaderHasNotRead)
{
	const delay_case &c = GetParam();
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + std::to_string(c.fifo_size) +
							      " lead_in_frames " + std::to_string(c.lead_in))),
		  0);
	ASSERT_EQ(set_hw(h.pcm, c.format, c.channels, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer), 0);
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(h.pcm, 1));
	gated_reader reader(fifo.path, {1001, 37, 4099, 5, 517}, true);
	const snd_pcm_uframes_t total = 6 * c.buffer;
	const bytes audio = pattern(total * frame, 45);
	snd_pcm_uframes_t written = 0;
	int inside_a_frame = 0;
	const auto look = [&](int step, const char *when) {
		const std::size_t read = reader.count();
		inside_a_frame += read % frame != 0 ? 1 : 0;
		snd_pcm_sframes_t delay = -1;
		ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0) << "step " << step;
		const auto truth = static_cast<snd_pcm_sframes_t>(static_cast<std::size_t>(c.lead_in) + written - read / frame);
		EXPECT_EQ(delay, truth) << "step " << step << ", " << when << ": written " << written
					<< " frames, the reader has " << read << " bytes (" << read / frame
					<< " frames), lead-in " << c.lead_in;
	};
	for (int step = 0; written < total; ++step) {
		snd_pcm_uframes_t piece = std::min<snd_pcm_uframes_t>(
			total - written, 1 + (static_cast<snd_pcm_uframes_t>(step) * 7919 + 13) % c.buffer);
		// Every third write comes while the reader is stopped, into the room
		// there is; the others while it reads.
		if (step % 3 == 0) {
			const snd_pcm_sframes_t avail = snd_pcm_avail(h.pcm);
			ASSERT_GE(avail, 0) << "step " << step;
			piece = std::min<snd_pcm_uframes_t>(piece, static_cast<snd_pcm_uframes_t>(avail));
		} else {
			reader.go();
		}
		ASSERT_EQ(write_all(h.pcm, &audio[written * frame], piece), 0) << "step " << step;
		written += piece;
		if (step % 5 == 4)
			std::this_thread::sleep_for(3ms); // the reader goes on alone a while
		ASSERT_TRUE(reader.hold());
		look(step, "after the write");
		// The look sent the FIFO what it had room for: the reader goes on a
		// few bytes, into a frame.
		(void)reader.go_for(frame / 2 + 1 + static_cast<std::size_t>(step) % 3);
		look(step, "inside a frame");
	}
	EXPECT_GE(inside_a_frame, 3) << "the reader hardly ever stopped inside a frame: the rounding is untested";
	reader.go();
	ASSERT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), concat({silence(c.format, c.channels, static_cast<std::size_t>(c.lead_in)), audio})));
}

INSTANTIATE_TEST_SUITE_P(
	Table, Delay,
	::testing::Values(
		delay_case{"S16_LE stereo, fifo smaller than the ring", SND_PCM_FORMAT_S16_LE, 2, 2048, 8192, 4096, 0},
		delay_case{"S16_LE stereo, fifo larger than the ring", SND_PCM_FORMAT_S16_LE, 2, 2048, 8192, 131072, 0},
		delay_case{"S24_3LE stereo, fifo smaller than the ring", SND_PCM_FORMAT_S24_3LE, 2, 1250, 5000, 4096, 0},
		delay_case{"S24_3LE stereo, fifo larger than the ring", SND_PCM_FORMAT_S24_3LE, 2, 1250, 5000, 131072, 0},
		delay_case{"FLOAT64_LE 16 ch, fifo smaller than the ring", SND_PCM_FORMAT_FLOAT64_LE, 16, 64, 256, 4096, 0},
		delay_case{"FLOAT64_LE 16 ch, fifo larger than the ring", SND_PCM_FORMAT_FLOAT64_LE, 16, 64, 256, 131072, 0},
		delay_case{"S16_LE stereo, lead-in larger than the fifo", SND_PCM_FORMAT_S16_LE, 2, 2048, 8192, 4096, 3000},
		delay_case{"S24_3LE stereo, lead-in inside the fifo", SND_PCM_FORMAT_S24_3LE, 2, 1250, 5000, 131072, 777}),
	[](const auto &info) { return name_of(info.param.what); });

// ---- The position never runs ahead of the reader ----

// With nobody reading nothing counts as played, however large the FIFO and
// however long one waits: the free space is the ring's, a non-blocking write
// fills exactly the ring and then says -EAGAIN. A reader that comes then gets
// exactly what was written.
TEST(Position, NothingCountsAsPlayedWithNobodyReading)
{
	for (const char *fifo_size : {"65536", "4096"}) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo, std::string("fifo_size ") + fifo_size, SND_PCM_NONBLOCK));
		const bytes audio = pattern(4 * 20000, 46);
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 100), 100);
		ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING);
		EXPECT_EQ(snd_pcm_avail(h.pcm), static_cast<snd_pcm_sframes_t>(ring_frames - 100)) << fifo_size;
		std::this_thread::sleep_for(30ms);
		EXPECT_EQ(snd_pcm_avail(h.pcm), static_cast<snd_pcm_sframes_t>(ring_frames - 100))
			<< fifo_size << ": time passing counted as played";
		EXPECT_EQ(snd_pcm_writei(h.pcm, audio.data() + 400, 20000 - 100), static_cast<snd_pcm_sframes_t>(ring_frames - 100))
			<< fifo_size;
		EXPECT_EQ(snd_pcm_writei(h.pcm, audio.data(), 1), -EAGAIN) << fifo_size;
		EXPECT_EQ(snd_pcm_avail(h.pcm), 0) << fifo_size;
		// A FIFO larger than the ring holds all of it, and still none counts
		// as played; a smaller one holds part (full within a chunk).
		if (peek.capacity() >= static_cast<int>(4 * ring_frames))
			EXPECT_EQ(peek.queued(), static_cast<int>(4 * ring_frames)) << fifo_size;
		else
			EXPECT_GT(peek.queued(), 0) << fifo_size;

		fifo_reader reader(fifo.path);
		ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
		ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, reader, slice(audio, 0, 4 * ring_frames), fifo_size));
	}
}

// snd_pcm_avail from a second thread while the first blocks in its writes,
// into a reader at the rate: the position is never behind what the reader
// had read 100 µs before the call began (a look at the FIFO serves the
// position queries of the next 100 µs while nothing is written; the reader
// takes 10 ms a read, so one read can fall inside that). The writer writes
// 64 frames at a time and says how many it has written, so the
// application's position is known to within 64 frames.
TEST(Position, AvailFromAnotherThreadIsNeverBehindTheReader)
{
	constexpr snd_pcm_uframes_t chunk = 64, buffer = 4096;
	constexpr std::size_t frame = 4;
	constexpr auto look_serves = 100us;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, buffer), 0);
	// What the reader had read, and when its last two reads ended.
	struct reads {
		std::size_t before_last = 0;
		std::size_t all = 0;
		clk::time_point last_ended{};
	};
	std::mutex reads_lock;
	reads so_far;
	std::atomic<std::uint64_t> written{0};
	std::atomic<bool> done{false};
	std::thread reader([&] {
		const int fd = open_when_written(fifo.path);
		if (fd < 0)
			return;
		bytes buf(1920);
		auto next = clk::now();
		for (;;) {
			const ssize_t n = read(fd, buf.data(), buf.size());
			if (n <= 0)
				break;
			{
				const std::lock_guard<std::mutex> hold(reads_lock);
				so_far.before_last = so_far.all;
				so_far.all += static_cast<std::size_t>(n);
				so_far.last_ended = clk::now();
			}
			next += 10ms;
			std::this_thread::sleep_until(next);
		}
		close(fd);
	});
	std::thread writer([&] {
		const bytes audio = pattern(frame * chunk, 91);
		const auto until = clk::now() + 2s;
		while (clk::now() < until) {
			if (snd_pcm_writei(h.pcm, audio.data(), chunk) != static_cast<snd_pcm_sframes_t>(chunk))
				break;
			written += chunk;
		}
		done = true;
	});
	int calls = 0, behind = 0;
	snd_pcm_sframes_t worst = 0;
	while (!done.load()) {
		const auto began = clk::now();
		std::size_t had = 0;
		{
			// Reads 10 ms apart: at most the last ended within the time a
			// look serves.
			const std::lock_guard<std::mutex> hold(reads_lock);
			had = (so_far.last_ended + look_serves <= began ? so_far.all : so_far.before_last) / frame;
		}
		const snd_pcm_sframes_t avail = snd_pcm_avail(h.pcm);
		const std::uint64_t appl_most = written.load() + chunk;
		if (avail < 0)
			continue;
		++calls;
		// The most the position can be, with the application's position at
		// its most.
		const auto position = static_cast<snd_pcm_sframes_t>(appl_most) - static_cast<snd_pcm_sframes_t>(buffer) + avail;
		if (position < static_cast<snd_pcm_sframes_t>(had)) {
			++behind;
			worst = std::max(worst, static_cast<snd_pcm_sframes_t>(had) - position);
		}
		std::this_thread::sleep_for(50us);
	}
	writer.join();
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	h.close();
	reader.join();
	EXPECT_GT(calls, 1000);
	EXPECT_EQ(behind, 0) << "of " << calls << " calls, by up to " << worst << " frames";
}

// ---- Rewinds into the FIFO ----

struct rewind_case {
	const char *what;
	int fifo_size;
	std::size_t read_before; // bytes the reader takes before the rewind
	snd_pcm_sframes_t back;	 // frames to rewind; -1: one less than rewindable
};

void PrintTo(const rewind_case &c, std::ostream *os)
{
	*os << c.what;
}

class Rewind : public ::testing::TestWithParam<rewind_case> {};

// Frames rewound over are taken back, wherever they are (the ring, the FIFO),
// and the reader gets what the application wrote there instead, in whole
// 6-byte frames even when it had stopped inside one.
TEST_P(Rewind, ReaderGetsTheNewFramesInsteadOfTheOld)
{
	const rewind_case &c = GetParam();
	constexpr snd_pcm_uframes_t written = 3000;
	constexpr std::size_t frame = 6;
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + std::to_string(c.fifo_size))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
	const bytes old = pattern(frame * written, 55);
	const bytes fresh = pattern(frame * written, 56);
	ASSERT_EQ(write_all(h.pcm, old.data(), written), 0);

	bytes got(c.read_before);
	if (c.read_before > 0)
		ASSERT_EQ(read(peek.fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
	ASSERT_GE(snd_pcm_avail(h.pcm), 0);
	const snd_pcm_sframes_t rewindable = snd_pcm_rewindable(h.pcm);
	// The read is the reader's block: the position runs ahead of the reader
	// by it, to the frame its end is in, less what the rate gives in the
	// time between the looks around it.
	const std::size_t reach = (2 * c.read_before + frame - 1) / frame;
	EXPECT_LE(rewindable, static_cast<snd_pcm_sframes_t>(written - c.read_before / frame))
		<< "the position is behind the whole frames read";
	EXPECT_GE(rewindable, static_cast<snd_pcm_sframes_t>(written - reach))
		<< "the position is ahead of the reader by more than its block";
	const snd_pcm_sframes_t back = c.back < 0 ? rewindable - 1 : c.back;
	ASSERT_GT(back, 0);
	ASSERT_EQ(snd_pcm_rewind(h.pcm, static_cast<snd_pcm_uframes_t>(back)), back);
	ASSERT_EQ(write_all(h.pcm, fresh.data(), static_cast<snd_pcm_uframes_t>(back)), 0);

	fifo_reader reader(fifo.path, 1001);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	got = concat({got, reader.data()});
	const auto kept = (written - static_cast<std::size_t>(back)) * frame;
	EXPECT_TRUE(same_bytes(got, concat({slice(old, 0, kept), slice(fresh, 0, static_cast<std::size_t>(back) * frame)})))
		<< "rewound " << back << " frames";
}

INSTANTIATE_TEST_SUITE_P(
	Table, Rewind,
	::testing::Values(
		rewind_case{"all in the fifo, part rewound", 65536, 0, 1000},
		rewind_case{"all in the fifo, back to one frame past the position", 65536, 0, -1},
		rewind_case{"read into a frame, part rewound", 65536, 1003, 500},
		rewind_case{"read into a frame, back to one frame past the position", 65536, 1003, -1},
		rewind_case{"ring holds frames, rewound within them", 4096, 0, 1000},
		rewind_case{"ring holds frames, rewound into the fifo", 4096, 0, 2500},
		rewind_case{"ring holds frames, read into a frame, back to one frame past the position", 4096, 1001, -1}),
	[](const auto &info) { return name_of(info.param.what); });

// ---- A card whose DMA is the reader ----

// Frames handed over reach the FIFO within the call, without a further call
// of the application: a write, or an mmap commit, then nothing for 300 ms.
// With aplay's ring (24000 frames, not a power of two pages) the FIFO takes
// the whole ring.
TEST(Card, HandedOverFramesReachTheFifoWithinTheCall)
{
	struct handover_case {
		const char *what;
		snd_pcm_access_t access;
		snd_pcm_uframes_t period, buffer, frames;
	};
	const handover_case cases[] = {
		{"writei", SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 8192, 4800},
		{"mmap commit", SND_PCM_ACCESS_MMAP_INTERLEAVED, 1024, 8192, 4800},
		{"writei of aplay's whole ring", SND_PCM_ACCESS_RW_INTERLEAVED, 6000, 24000, 24000},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, c.access, c.period, c.buffer), 0) << c.what;
		const bytes audio = pattern(4 * c.frames, 70);
		if (c.access == SND_PCM_ACCESS_RW_INTERLEAVED) {
			ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), c.frames), static_cast<snd_pcm_sframes_t>(c.frames));
		} else {
			// A client of mmap access starts the stream itself: 1024
			// frames, the start, then the rest in one commit.
			for (const snd_pcm_uframes_t part : {snd_pcm_uframes_t{1024}, c.frames - 1024}) {
				ASSERT_GE(snd_pcm_avail_update(h.pcm), 0);
				const snd_pcm_channel_area_t *areas;
				snd_pcm_uframes_t offset = 0, frames = part;
				ASSERT_EQ(snd_pcm_mmap_begin(h.pcm, &areas, &offset, &frames), 0);
				ASSERT_EQ(frames, part);
				std::memcpy(static_cast<std::uint8_t *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8,
					    audio.data() + 4 * (part == 1024 ? 0 : 1024), 4 * part);
				ASSERT_EQ(snd_pcm_mmap_commit(h.pcm, offset, frames), static_cast<snd_pcm_sframes_t>(frames));
				if (part == 1024)
					ASSERT_EQ(snd_pcm_start(h.pcm), 0);
			}
		}
		ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING) << c.what;
		std::this_thread::sleep_for(300ms);
		EXPECT_TRUE(same_bytes(peek.read_all(), audio)) << c.what;
	}
}

// A rewind by all that snd_pcm_rewindable() offers, the position not asked
// for since the reader took 1000 frames, is exact: the reader keeps those
// 1000, the frames written again for them count as played, and the new
// frames follow; the delay stays within the ring. Rewinds by less, and by
// all of them after a fresh position, too.
TEST(Card, RewindsByAllThatIsRewindableAreExact)
{
	struct full_case {
		const char *what;
		bool sync_first; // ask for the position after the reader took its frames
		snd_pcm_sframes_t short_by;
	};
	const full_case cases[] = {
		{"all, the position stale", false, 0},
		{"all but one, the position stale", false, 1},
		{"all, the position fresh", true, 0},
	};
	constexpr snd_pcm_uframes_t frames = 8192;
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 2048, frames), 0);
		const bytes old = pattern(4 * frames, 71), fresh = pattern(4 * frames, 72);
		ASSERT_EQ(snd_pcm_writei(h.pcm, old.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
		bytes taken(4 * 1000);
		ASSERT_EQ(read(peek.fd, taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
		if (c.sync_first)
			ASSERT_GE(snd_pcm_avail(h.pcm), 0);
		const snd_pcm_sframes_t can = snd_pcm_rewindable(h.pcm);
		// Once asked, the position is the 1000 frames read and the read as
		// the reader's block (less what the rate gives between the looks).
		if (c.sync_first) {
			ASSERT_GE(can, static_cast<snd_pcm_sframes_t>(frames - 2000)) << c.what;
			ASSERT_LE(can, static_cast<snd_pcm_sframes_t>(frames - 1000)) << c.what;
		} else {
			ASSERT_EQ(can, static_cast<snd_pcm_sframes_t>(frames)) << c.what;
		}
		const snd_pcm_sframes_t back = can - c.short_by;
		ASSERT_EQ(snd_pcm_rewind(h.pcm, static_cast<snd_pcm_uframes_t>(back)), back) << c.what;
		const auto from = static_cast<std::size_t>(frames - static_cast<snd_pcm_uframes_t>(back));
		ASSERT_EQ(snd_pcm_writei(h.pcm, fresh.data() + 4 * from, frames - from),
			  static_cast<snd_pcm_sframes_t>(frames - from));
		snd_pcm_sframes_t delay = 0;
		ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
		EXPECT_EQ(delay, static_cast<snd_pcm_sframes_t>(frames - 1000)) << c.what;
		// What the FIFO delivers: the 1000 frames taken, the old frames up
		// to the rewind's target, then the new ones.
		const bytes rest = peek.read_all();
		const std::size_t kept_old = std::max<std::size_t>(from, 1000);
		EXPECT_TRUE(same_bytes(concat({taken, rest}),
				       concat({slice(old, 0, 4 * kept_old), slice(fresh, 4 * kept_old, fresh.size())})))
			<< c.what;
	}
}

// Another program writing into the FIFO: once the FIFO holds more than the
// plugin wrote since the reader was last seen, the plugin can no longer know
// where the reader is; it says so once, and ends the stream with -EPIPE
// (XRUN) rather than report a position that goes back or take more frames
// than the ring has room for.
TEST(Card, BytesOfAnotherWriterEndTheStream)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	message_capture messages;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 131072")), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 4096, 16384), 0);
	const bytes audio = pattern(4 * 16384, 73);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 8192), 8192);
	bytes taken(4 * 2000);
	ASSERT_EQ(read(peek.fd, taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
	// The plugin has seen the reader there: 2000 frames read, and its block,
	// the read less what the rate gives between the looks around it.
	const snd_pcm_sframes_t avail = snd_pcm_avail(h.pcm);
	ASSERT_GE(avail, 16384 - 8192 + 2000);
	ASSERT_LE(avail, 16384 - 8192 + 4000);
	const int other = open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(other, 0);
	const bytes foreign(4000, 0x5a);
	ASSERT_EQ(write(other, foreign.data(), foreign.size()), 4000);
	close(other);
	std::this_thread::sleep_for(1ms); // past the plugin's reuse of a look taken just before
	EXPECT_EQ(snd_pcm_avail(h.pcm), -EPIPE);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_XRUN);
	EXPECT_EQ(snd_pcm_writei(h.pcm, audio.data(), 8192), -EPIPE);
	const std::string said = "Fifo " + fifo.path + " holds 4000 bytes that PCM test did not write: another program writes into it";
	const auto lines = messages.lines();
	EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << messages.joined();
	// A new stream goes on after whatever the FIFO holds.
	ASSERT_EQ(snd_pcm_prepare(h.pcm), 0);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data() + 4 * 8192, 8192), 8192);
	EXPECT_GE(snd_pcm_avail(h.pcm), 0);
	const bytes rest = peek.read_all();
	ASSERT_GE(rest.size(), 4 * 8192U);
	EXPECT_TRUE(same_bytes(slice(rest, rest.size() - 4 * 8192, rest.size()), slice(audio, 4 * 8192, audio.size())));
}

// Where alsa-lib's positions wrap (a boundary handed through the software
// parameters, as small as alsa-lib takes; on 32-bit systems it is 2^30
// frames, 6.2 hours at 48 kHz), the position, the delay and the stream stay
// exact with a fast reader taking 512 frames at a time.
TEST(Card, PositionAndDelayStayExactAcrossTheBoundary)
{
	for (const snd_pcm_uframes_t boundary : {snd_pcm_uframes_t{16384}, snd_pcm_uframes_t{32768}}) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo));
		ASSERT_EQ(set_boundary(h.pcm, boundary), 0) << boundary;
		const snd_pcm_uframes_t total = 5 * boundary + 777;
		const bytes audio = pattern(4 * total, 74);
		bytes got;
		snd_pcm_uframes_t written = 0;
		while (written < total) {
			const snd_pcm_sframes_t avail = snd_pcm_avail(h.pcm);
			ASSERT_GE(avail, 0) << boundary << " at " << written;
			const snd_pcm_uframes_t n =
				std::min<snd_pcm_uframes_t>({total - written, 3000, static_cast<snd_pcm_uframes_t>(avail)});
			if (n > 0) {
				const snd_pcm_sframes_t w = snd_pcm_writei(h.pcm, audio.data() + 4 * written, n);
				ASSERT_EQ(w, static_cast<snd_pcm_sframes_t>(n)) << boundary << " at " << written;
				written += n;
			}
			bytes step(4 * 512);
			const ssize_t r = read(peek.fd, step.data(), step.size());
			if (r > 0)
				got.insert(got.end(), step.begin(), step.begin() + r);
			snd_pcm_sframes_t delay = 0;
			ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
			ASSERT_EQ(static_cast<std::size_t>(delay), written - got.size() / 4)
				<< "boundary " << boundary << ", written " << written << ", read " << got.size() / 4;
		}
		const bytes rest = peek.read_all();
		EXPECT_TRUE(same_bytes(concat({got, rest}), audio)) << boundary;
	}
}

// The same at alsa-lib's own boundary where it is small enough to reach: on
// 32-bit systems 2^30 frames. 1-byte frames and a fast reader pass it in a
// few seconds; the delay is still what the reader has not read.
TEST(Card, DelayStaysExactPastAlsaLibsOwnBoundary)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "format_1 \"U8\"")), 0);
	constexpr snd_pcm_uframes_t buffer = 524288, chunk = 131072;
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_U8, 1, 384000, SND_PCM_ACCESS_RW_INTERLEAVED, chunk, buffer), 0);
	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	snd_pcm_uframes_t boundary = 0;
	ASSERT_EQ(snd_pcm_sw_params_current(h.pcm, sw), 0);
	ASSERT_EQ(snd_pcm_sw_params_get_boundary(sw, &boundary), 0);
	if (boundary > (snd_pcm_uframes_t{1} << 31))
		GTEST_SKIP() << "the boundary here is " << boundary << " frames: beyond reach";
	std::atomic<std::uint64_t> read_bytes{0};
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		const int fd = open_when_written(fifo.path);
		std::vector<std::uint8_t> sink(1 << 16);
		while (fd >= 0 && !stop.load()) {
			const ssize_t n = read(fd, sink.data(), sink.size());
			if (n <= 0)
				break;
			read_bytes += static_cast<std::uint64_t>(n);
		}
		if (fd >= 0)
			close(fd);
	});
	const std::vector<std::uint8_t> audio(chunk, 0x80);
	const std::uint64_t total = std::uint64_t{boundary} + 3 * chunk;
	std::uint64_t written = 0;
	bool exact = true;
	while (written < total && exact) {
		exact = write_all(h.pcm, audio.data(), chunk) == 0;
		written += chunk;
	}
	EXPECT_TRUE(exact) << "a write failed at " << written;
	// The reader takes its last bytes; then the delay is the truth again.
	std::this_thread::sleep_for(200ms);
	snd_pcm_sframes_t delay = -1;
	EXPECT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
	EXPECT_EQ(static_cast<std::uint64_t>(delay), written - read_bytes.load())
		<< "written " << written << ", read " << read_bytes.load() << ", boundary " << boundary;
	EXPECT_EQ(drain_within(h.pcm, 30s), 0);
	stop = true;
	h.close();
	reader.join();
	EXPECT_EQ(read_bytes.load(), written);
}

// The reader resizes the FIFO behind the plugin's back, larger or smaller,
// before a rewind, a drop and a drain: the rewind takes back exactly what it
// must, a drop leaves nothing stale, and a drain gives back the size the
// reader chose.
TEST(Card, TheReaderResizingTheFifoChangesNothing)
{
	for (const int size : {1 << 20, 8192}) {
		const std::string what = "resized to " + std::to_string(size);
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 8192), 0);
		const bytes audio = pattern(4 * 8192, 75), fresh = pattern(4 * 8192, 76);
		const snd_pcm_uframes_t first = size > 8192 ? 6144 : 1024; // fits into the smaller size
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), first), static_cast<snd_pcm_sframes_t>(first));
		ASSERT_EQ(fcntl(peek.fd, F_SETPIPE_SZ, size), size) << what;
		// A rewind of 1024 frames.
		ASSERT_GE(snd_pcm_avail(h.pcm), 0);
		ASSERT_EQ(snd_pcm_rewind(h.pcm, 1024), 1024) << what;
		ASSERT_EQ(snd_pcm_writei(h.pcm, fresh.data(), 1024), 1024);
		ASSERT_GE(snd_pcm_avail(h.pcm), 0);
		EXPECT_TRUE(same_bytes(peek.read_all(), concat({slice(audio, 0, 4 * (first - 1024)), slice(fresh, 0, 4096)})))
			<< what;
		// A drop right after a write leaves nothing stale, once the read
		// that took everything is no longer the reader's block.
		std::this_thread::sleep_for(block_forgotten);
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 1024), 1024);
		ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
		EXPECT_LE(peek.queued(), 4 * 480) << what << ": more than a card plays in 10 ms stayed";
		(void)peek.read_all();
		// A drain with a slow reader gives back the reader's size.
		ASSERT_EQ(snd_pcm_prepare(h.pcm), 0);
		ASSERT_EQ(fcntl(peek.fd, F_SETPIPE_SZ, size), size) << what;
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 1024), 1024);
		{
			fifo_reader reader(fifo.path, 512, [](std::size_t) {
				std::this_thread::sleep_for(2ms);
				return true;
			});
			EXPECT_EQ(drain_within(h.pcm), 0) << what;
			EXPECT_EQ(peek.capacity(), size) << what << ": the drain gave back another size";
		}
	}
}

// A prepare while the stream runs stops it as a drop does: what a card
// would not have played is taken back. Before the start the delay counts
// the lead-in the reader will hear first.
TEST(Card, PrepareOfARunningStreamStopsItAndTheDelayCountsTheLeadIn)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "lead_in_frames 2000"));
	ASSERT_EQ(set_sw(h.pcm, 4096, 0), 0); // start once the ring is full
	const bytes audio = pattern(4 * 4096, 77);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 500), 500);
	ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_PREPARED);
	snd_pcm_sframes_t delay = 0;
	ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
	EXPECT_EQ(delay, 2500) << "the delay before the start leaves out the lead-in";
	ASSERT_EQ(snd_pcm_start(h.pcm), 0);
	ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
	EXPECT_GE(delay, 2400) << "the start changed the delay";
	EXPECT_LE(delay, 2500);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data() + 4 * 500, 1500), 1500);
	ASSERT_EQ(peek.queued(), 4 * 4000);
	ASSERT_EQ(snd_pcm_prepare(h.pcm), 0);
	EXPECT_LE(peek.queued(), 4 * 480) << "the prepare left what a card would not have played yet";
}
