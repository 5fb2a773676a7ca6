// SPDX-License-Identifier: LGPL-2.1-or-later
// How a stream stops and ends: pause, stops and drops that keep what a card
// would have played and take back the rest, and frames split by a partial
// write, which stay whole across drains, drops and the next stream.
#include "common.hpp"

#include <optional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo_test;
using namespace std::chrono_literals;
using namespace lifecycle;

// ---- Pause ----

// A pause is heard at once, as on a card: what the reader has not consumed
// is taken back out of the FIFO, nothing leaves the ring while paused
// however often the application looks at the PCM, the delay stays the
// truth, and resuming goes on exactly where the reader stood.
TEST(Pause, TakesBackWhatTheReaderHasNotReadAndResumeGoesOnExactly)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size 4096"));
	EXPECT_EQ(can_pause(h.pcm), 1);
	const snd_pcm_uframes_t total = 20000;
	const bytes audio = pattern(4 * total, 40);
	ASSERT_EQ(write_all(h.pcm, audio.data(), ring_frames), 0);
	ASSERT_EQ(peek.queued(), 4096);
	// The reader is 2 bytes into frame 250 when the pause comes: it gets
	// the rest of that frame and nothing more.
	bytes first(1002);
	ASSERT_EQ(read(peek.fd, first.data(), first.size()), 1002);
	ASSERT_EQ(snd_pcm_pause(h.pcm, 1), 0);
	ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_PAUSED);
	EXPECT_EQ(peek.queued(), 2) << "the pause left more than the rest of the reader's frame";

	fifo_reader reader(fifo.path, 1001);
	ASSERT_TRUE(reader.wait_for(2));
	const auto until = clk::now() + 300ms;
	while (clk::now() < until) {
		EXPECT_GE(snd_pcm_avail(h.pcm), 0);
		snd_pcm_sframes_t delay = 0;
		EXPECT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
		EXPECT_EQ(delay, static_cast<snd_pcm_sframes_t>(ring_frames - 251)) << "the reader has 251 frames";
		(void)snd_pcm_wait(h.pcm, 5);
		ASSERT_EQ(peek.queued(), 0) << "frames left the ring while paused";
		std::this_thread::sleep_for(5ms);
	}
	EXPECT_EQ(reader.data().size(), 2u);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_PAUSED);

	ASSERT_EQ(snd_pcm_pause(h.pcm, 0), 0);
	ASSERT_EQ(write_all(h.pcm, audio.data() + 4 * ring_frames, total - ring_frames), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(concat({first, reader.data()}), audio));
}

// Frames handed over to a running stream go into the FIFO at once, from
// where the application has them. A pause takes them back out, and at the
// resume they go in again as they were, not whatever the application's
// buffer or the ring holds by then.
TEST(Pause, FramesTakenBackFromARunningStreamGoInAgainAsTheyWere)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	ASSERT_EQ(set_sw(h.pcm, 1, 0), 0);
	const snd_pcm_uframes_t total = 20000;
	const bytes audio = pattern(4 * total, 42);
	// The first frame starts the stream; the rest go into a running one, from
	// a buffer the application overwrites after each call.
	bytes buffer(4 * 1000);
	for (snd_pcm_uframes_t done = 0; done < 3001;) {
		const snd_pcm_uframes_t n = done == 0 ? 1 : 1000;
		std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(4 * done), 4 * n, buffer.begin());
		ASSERT_EQ(write_all(h.pcm, buffer.data(), n), 0);
		std::fill(buffer.begin(), buffer.end(), std::uint8_t{0x5a});
		done += n;
	}
	ASSERT_EQ(peek.queued(), 4 * 3001);
	bytes first(1002);
	ASSERT_EQ(read(peek.fd, first.data(), first.size()), 1002);
	ASSERT_EQ(snd_pcm_pause(h.pcm, 1), 0);
	EXPECT_EQ(peek.queued(), 2) << "the pause left more than the rest of the reader's frame";
	fifo_reader reader(fifo.path);
	ASSERT_EQ(snd_pcm_pause(h.pcm, 0), 0);
	ASSERT_EQ(write_all(h.pcm, audio.data() + 4 * 3001, total - 3001), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(concat({first, reader.data()}), audio));
}

// A stop while paused, however long the pause lasted: a card plays nothing
// while paused, so with clear_on_drop nothing is left, and without it
// everything handed over goes in.
TEST(Pause, DropWhilePausedClearsOrKeepsAsConfigured)
{
	for (const bool clear : {true, false}) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo, "fifo_size 65536 " + clear_on_drop_key(clear)));
		const bytes audio = pattern(4 * 2000, 41);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 2000), 0);
		ASSERT_EQ(peek.queued(), 8000);
		ASSERT_EQ(snd_pcm_pause(h.pcm, 1), 0);
		// A card's clock stands still while paused.
		std::this_thread::sleep_for(100ms);
		ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
		if (clear)
			EXPECT_EQ(peek.queued(), 0) << "clear_on_drop \"true\"";
		else
			EXPECT_TRUE(same_bytes(peek.read_all(), audio)) << "clear_on_drop \"false\"";
	}
}

// alsa-lib turns a drain while paused into a drop: it returns, and the PCM
// plays a new stream afterwards.
TEST(Pause, DrainWhilePausedReturns)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	const bytes old = pattern(4 * 2000, 42);
	ASSERT_EQ(write_all(h.pcm, old.data(), 2000), 0);
	ASSERT_EQ(snd_pcm_pause(h.pcm, 1), 0);
	on_thread drain([&] { return snd_pcm_drain(h.pcm); });
	unstick guard{fifo.path, h.pcm, drain};
	ASSERT_TRUE(drain.done_within(1s)) << "a drain while paused hangs";
	EXPECT_EQ(drain.result.get(), 0);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_SETUP);

	fifo_reader reader(fifo.path);
	ASSERT_EQ(snd_pcm_prepare(h.pcm), 0);
	const bytes fresh = pattern(4 * 3000, 43);
	ASSERT_EQ(write_all(h.pcm, fresh.data(), 3000), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	const bytes got = reader.data();
	ASSERT_GE(got.size(), fresh.size());
	const std::size_t before = got.size() - fresh.size();
	EXPECT_TRUE(same_bytes(slice(got, before, got.size()), fresh)) << "the new stream";
	EXPECT_EQ(before % 4, 0u) << "a broken frame of the old stream";
	EXPECT_TRUE(same_bytes(slice(got, 0, before), slice(old, 0, before))) << "what the old stream left";
}

// ---- How a stream ends ----

// A stop right after a write interrupts the stream (a seek, a stop button):
// with clear_on_drop on by default nothing stale stays in the FIFO, only
// what a card would have played in the moment since the start.
TEST(Endings, StopRightAfterAWriteClears)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	const bytes audio = pattern(4 * ring_frames, 51);
	ASSERT_EQ(write_all(h.pcm, audio.data(), ring_frames), 0);
	ASSERT_GT(peek.queued(), 0);
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	EXPECT_LE(peek.queued(), 4 * 480) << "more than a card plays in 10 ms stayed";
}

// A drop from another thread while a blocking write waits for room in a
// FIFO nobody reads: a card whose DMA fetched nothing has played nothing,
// so nothing stays for a reader that comes later; the drop ends the write at
// once.
TEST(Endings, DropWhileAWriteWaitsForRoomKeepsNothingNobodyRead)
{
	scratch_fifo fifo;
	fifo_peek stalled(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size 8192"));
	const bytes audio = pattern(4 * 3 * ring_frames, 52);
	on_thread writer([&] { return snd_pcm_writei(h.pcm, audio.data(), 3 * ring_frames); });
	unstick guard{fifo.path, h.pcm, writer};
	ASSERT_TRUE(wait_until([&] { return stalled.queued() == 8192; }));
	ASSERT_TRUE(writer.still_running(200ms)) << "the write ended with nobody reading";
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	ASSERT_TRUE(writer.done_within(2s)) << "the drop did not end the write";
	EXPECT_EQ(stalled.queued(), 0) << "frames nobody read stayed";
	(void)writer.result.get();
}

// A client that writes its last frames, waits as long as they take to play
// (SDL2 waits twice its buffer time) and then stops without draining has
// ended its stream: a card would have played everything, so nothing is
// taken back, with a reader at the stream's rate or faster.
TEST(Endings, WriteWaitThenStopLosesNothing)
{
	struct ending_case {
		const char *what;
		bool real_time_reader;
		bool close_at_once; // else a drop, then the close
	};
	const ending_case cases[] = {
		{"fast reader, close", false, true},
		{"fast reader, drop", false, false},
		{"real-time reader, close", true, true},
		{"real-time reader, drop", true, false},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		std::function<bool(std::size_t)> pace;
		if (c.real_time_reader)
			pace = [](std::size_t) { // 960 bytes each 5 ms: 48 kHz of S16 stereo, or less
				std::this_thread::sleep_for(5ms);
				return true;
			};
		fifo_reader reader(fifo.path, c.real_time_reader ? 960 : 65536, pace);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo));
		const bytes audio = pattern(4 * 14400, 53);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 14400), 0);
		std::this_thread::sleep_for(std::chrono::microseconds(2 * std::int64_t{ring_frames} * 1000000 / 48000));
		if (c.close_at_once) {
			h.close();
		} else {
			ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
			EXPECT_TRUE(reader.wait_for(audio.size(), 5s)) << c.what << ": " << reader.data().size() << " of "
								      << audio.size() << " bytes after the drop";
			h.close();
		}
		ASSERT_TRUE(reader.wait_eof()) << c.what;
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << c.what;
	}
}

// A stop that interrupts a stream (a seek, a stop button, a skip), at once or
// after the application was idle for a while, with a reader at the stream's
// rate: the call returns at once whatever the reader does, and only the
// reader's block (10 ms) reaches the reader afterwards, however long the
// ring and whatever the FIFO's size; a reader that never read gets nothing.
// clear_on_drop "false" delivers everything handed over, and still does not
// wait.
TEST(Endings, InterruptingStopLetsOnlyTheReadersBlockThrough)
{
	struct stop_case {
		const char *what;
		double idle_periods;
		bool close; // else a drop
		const char *keys;
		bool clear;
		bool reads = true;
	};
	const stop_case cases[] = {
		{"drop at once", 0, false, "", true},
		{"drop after 1.5 periods", 1.5, false, "", true},
		{"drop after 3 periods", 3, false, "", true},
		{"close after 3 periods", 3, true, "", true},
		{"drop at once, a fifo smaller than the ring", 0, false, "fifo_size 16384", true},
		{"drop after 1.5 periods, a fifo smaller than the ring", 1.5, false, "fifo_size 16384", true},
		{"drop after 3 periods, a fifo smaller than the ring", 3, false, "fifo_size 16384", true},
		{"close after 1.5 periods, a fifo smaller than the ring", 1.5, true, "fifo_size 16384", true},
		{"drop after 1.5 periods, clear_on_drop false", 1.5, false, "clear_on_drop \"false\"", false},
		{"drop, a reader that never read", 1.5, false, "", true, false},
	};
	// aplay's ring: 24000 frames in periods of 6000, 500 ms; one second of
	// audio, so that the ring is full when the writing ends.
	constexpr snd_pcm_uframes_t period = 6000, buffer = 24000, total = 48000;
	constexpr std::size_t block = 1920; // 10 ms
	for (const auto &c : cases) {
		scratch_fifo fifo;
		std::atomic<std::size_t> read_so_far{0};
		std::optional<fifo_reader> reader;
		std::optional<fifo_peek> idle;
		if (c.reads)
			reader.emplace(fifo.path, block, [&](std::size_t n) {
				read_so_far = n;
				std::this_thread::sleep_for(10ms);
				return true;
			});
		else
			idle.emplace(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + c.keys)), 0) << c.what;
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, period, buffer), 0);
		const bytes audio = pattern(4 * total, 55);
		if (c.reads) {
			ASSERT_EQ(write_all(h.pcm, audio.data(), total), 0) << c.what;
		} else {
			ASSERT_EQ(snd_pcm_nonblock(h.pcm, 1), 0);
			ASSERT_GT(snd_pcm_writei(h.pcm, audio.data(), total), 0) << c.what;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(
			static_cast<long long>(c.idle_periods * static_cast<double>(period) * 1e6 / 48000)));
		const auto stop = clk::now();
		if (c.close)
			h.close();
		else
			ASSERT_EQ(snd_pcm_drop(h.pcm), 0) << c.what;
		const long long took = ms_between(stop, clk::now());
		// What the reader had when the stop returned, and the read it may
		// have had under way then.
		const std::size_t before = read_so_far.load() + block;
		EXPECT_LT(took, 20) << c.what << ": the stop waited";
		if (!c.reads) {
			EXPECT_EQ(idle->queued(), 0) << c.what << ": frames nobody read stayed";
			continue;
		}
		if (!c.close)
			h.close();
		ASSERT_TRUE(reader->wait_eof(10s)) << c.what;
		const std::size_t got = reader->data().size();
		ASSERT_TRUE(same_bytes(reader->data(), slice(audio, 0, got))) << c.what;
		if (!c.clear) {
			EXPECT_EQ(got, audio.size()) << c.what << ": clear_on_drop \"false\" lost frames";
			continue;
		}
		EXPECT_LE(got, before + block) << c.what << ": more than the reader's block reached it after the stop";
		std::printf("%s: %.1f ms reached the reader after the stop, the read under way included\n", c.what,
			    static_cast<double>(got + block - before) / 4 / 48);
	}
}

// New hardware parameters on a running stream stop it as a drop does, in
// the same format or another, directly or after a hw_free: with
// clear_on_drop nothing nobody read stays, and the next stream, in S32_LE,
// arrives alone; without it, what was handed over stays and the next stream
// follows it.
TEST(Endings, NewHardwareParametersOnARunningStreamStopItAsADropDoes)
{
	struct params_case {
		const char *what;
		bool clear;
		int (*stop)(snd_pcm_t *pcm);
	};
	const auto s32 = [](snd_pcm_t *pcm) {
		return set_hw(pcm, SND_PCM_FORMAT_S32_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096);
	};
	const params_case cases[] = {
		{"a drop and a prepare", true, [](snd_pcm_t *pcm) { return snd_pcm_drop(pcm) == 0 ? snd_pcm_prepare(pcm) : -1; }},
		{"hw_params again, S16_LE", true, [](snd_pcm_t *pcm) { return set_s16(pcm); }},
		{"hw_params in S32_LE", true, s32},
		{"hw_free, then hw_params in S32_LE", true,
		 [](snd_pcm_t *pcm) {
			 return snd_pcm_hw_free(pcm) == 0 ? set_hw(pcm, SND_PCM_FORMAT_S32_LE, 2, 48000,
								   SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096)
							  : -1;
		 }},
		{"hw_params in S32_LE, clear_on_drop false", false, s32},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo, clear_on_drop_key(c.clear))) << c.what;
		const bytes old = pattern(4 * 2000, 63);
		ASSERT_EQ(write_all(h.pcm, old.data(), 2000), 0) << c.what;
		ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING) << c.what;
		ASSERT_EQ(c.stop(h.pcm), 0) << c.what;
		EXPECT_EQ(peek.queued(), c.clear ? 0 : 8000) << c.what;
		const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(h.pcm, 1));
		const bytes fresh = pattern(frame * 1000, 64);
		ASSERT_EQ(write_all(h.pcm, fresh.data(), 1000), 0) << c.what;
		EXPECT_TRUE(same_bytes(peek.read_all(), c.clear ? fresh : concat({old, fresh}))) << c.what;
	}
}

// ---- Partial writes keep frames whole ----

// The FIFO shrinks behind the plugin's back, so that its next large write is
// taken in part, inside a 6-byte frame. Returns the bytes the test's own read
// end took out before the shrink; the FIFO then holds 4096 bytes.
struct split_stream {
	snd_pcm_t *pcm;
	const fifo_peek &peek;
	const bytes &audio;
	bytes prefix; // read by the test before the shrink
};

void split_a_frame(split_stream &s, snd_pcm_uframes_t first, snd_pcm_uframes_t large)
{
	ASSERT_EQ(write_all(s.pcm, s.audio.data(), first), 0);
	ASSERT_EQ(snd_pcm_state(s.pcm), SND_PCM_STATE_RUNNING);
	s.prefix = s.peek.read_all();
	ASSERT_EQ(s.prefix.size(), first * 6);
	ASSERT_EQ(fcntl(s.peek.fd, F_SETPIPE_SZ, 4096), 4096);
	ASSERT_EQ(write_all(s.pcm, s.audio.data() + first * 6, large), 0);
	ASSERT_GE(snd_pcm_avail(s.pcm), 0); // the plugin writes here, and 4096 is no whole number of frames
	ASSERT_EQ(s.peek.queued(), 4096);
}

// With clear_on_drop "false", a 6-byte-frame stream of `old` (1100 frames)
// split inside frame 782, then a drop that keeps the FIFO as it is: the 4096
// bytes from byte 600 of `old` on.
void drop_keeping_a_split_frame(pcm_handle &h, const scratch_fifo &fifo, const fifo_peek &peek, const bytes &old)
{
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536 clear_on_drop \"false\"")), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 2048, 8192), 0);
	split_stream s{h.pcm, peek, old, {}};
	ASSERT_NO_FATAL_FAILURE(split_a_frame(s, 100, 1000));
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	EXPECT_EQ(peek.queued(), 4096) << "clear_on_drop \"false\" emptied the FIFO";
}

// A reader that reads odd amounts gets every frame whole and in order, and
// the drain ends only once the rest of the split frame was written and read.
TEST(PartialWrite, FramesStayWholeAndTheDrainWaitsForTheSplitFrame)
{
	struct split_case {
		const char *what;
		snd_pcm_uframes_t large; // the write that is split; 683 frames are 4098 bytes
		snd_pcm_uframes_t after; // written once the reader reads
	};
	const split_case cases[] = {{"the split frame ends the stream", 683, 0},
				    {"more follows the split", 5000, 25000}};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536")), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 2048, 8192), 0);
		const snd_pcm_uframes_t total = 100 + c.large + c.after;
		const bytes audio = pattern(6 * total, 57);
		split_stream s{h.pcm, peek, audio, {}};
		split_a_frame(s, 100, c.large);
		if (HasFatalFailure())
			return;
		fifo_reader reader(fifo.path, 1001);
		ASSERT_EQ(write_all(h.pcm, audio.data() + 6 * (100 + c.large), c.after), 0) << c.what;
		EXPECT_EQ(drain_within(h.pcm), 0) << c.what;
		const auto drained = clk::now();
		const std::size_t rest = audio.size() - s.prefix.size();
		EXPECT_LE(reader.time_reached(rest), drained) << c.what << ": the drain ended before the reader had "
							      << rest << " bytes, it had " << reader.data().size();
		h.close();
		ASSERT_TRUE(reader.wait_eof()) << c.what;
		EXPECT_TRUE(same_bytes(concat({s.prefix, reader.data()}), audio)) << c.what;
	}
}

// Across a stop that keeps the FIFO (clear_on_drop "false") and new hardware
// parameters in another format: the rest of the split frame comes first,
// then the new stream, and nothing of the old stream that was never sent.
TEST(PartialWrite, RestOfTheSplitFrameComesBeforeTheNextStream)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	const bytes old = pattern(6 * 1100, 58);
	ASSERT_NO_FATAL_FAILURE(drop_keeping_a_split_frame(h, fifo, peek, old));

	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes fresh = pattern(4 * 3000, 59);
	ASSERT_EQ(write_all(h.pcm, fresh.data(), 3000), 0);
	fifo_reader reader(fifo.path, 1001);
	// 4096 bytes end 4 bytes into a frame: 2 more complete it.
	finish_and_expect(h, reader, concat({slice(old, 600, 600 + 4098), fresh}));
}

// A drop with clear_on_drop "false" while the FIFO is full keeps the split
// frame in part; a prepare, in the same format or with new hardware
// parameters in another, makes it what an earlier stream left. Nothing
// finishes it then: the close takes it out, so that whatever the reader gets
// next follows the old stream's last whole frame, not 4 bytes into a 6-byte
// one; and the next PCM on the FIFO plays after it, as after an earlier
// stream of its own, rather than take it for another program's bytes.
TEST(PartialWrite, CloseAfterAKeepingDropAndAPrepareTakesOutThePartOfTheSplitFrame)
{
	struct prepare_case {
		const char *what;
		int (*prepare)(snd_pcm_t *pcm);
	};
	const prepare_case cases[] = {
		{"a prepare, the same format", [](snd_pcm_t *pcm) { return snd_pcm_prepare(pcm); }},
		{"new hardware parameters, S16_LE", [](snd_pcm_t *pcm) { return set_s16(pcm); }},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		const bytes old = pattern(6 * 1100, 61);
		ASSERT_NO_FATAL_FAILURE(drop_keeping_a_split_frame(h, fifo, peek, old)) << c.what;
		ASSERT_EQ(c.prepare(h.pcm), 0) << c.what;
		h.close();
		// 4096 bytes end 4 bytes into frame 782: its part goes, the 682
		// whole frames before it stay for whoever reads next.
		EXPECT_EQ(peek.queued(), 4092) << c.what << ": the close left part of a frame";
		// The next PCM on the FIFO plays after what is left, as after an
		// earlier stream of its own.
		pcm_handle next;
		ASSERT_TRUE(open_s16(next, fifo, clear_on_drop_key(false))) << c.what;
		const bytes fresh = pattern(4 * 1000, 62);
		EXPECT_EQ(snd_pcm_writei(next.pcm, fresh.data(), 1000), 1000) << c.what << ": what was left counts as foreign";
		snd_pcm_sframes_t delay = 0;
		EXPECT_EQ(snd_pcm_delay(next.pcm, &delay), 0) << c.what;
		EXPECT_EQ(delay, 682 * 6 / 4 + 1000) << c.what << ": the delay counts what was left";
		EXPECT_EQ(snd_pcm_drop(next.pcm), 0);
		next.close();
		EXPECT_TRUE(same_bytes(peek.read_all(), concat({slice(old, 600, 600 + 4092), fresh}))) << c.what;
	}
}

// A drop with clear_on_drop "true" leaves the reader exactly the rest of the
// frame it is in, wherever that frame is: in the lead-in, in the stream with
// more behind it, or split by a partial write with its rest still held back
// (the FIFO then holds nothing at the drop). S24_3LE stereo: 6-byte frames.
TEST(PartialWrite, DropWithClearingFinishesTheReadersFrameAndNothingMore)
{
	struct inside_case {
		const char *what;
		const char *keys;
		std::size_t read; // bytes the reader takes before the drop; 0: the split
		std::size_t rest; // bytes it must get after it
		bool forgotten;	  // the read is no longer the reader's block
		// What the rate gives between the looks around the read comes off
		// the block: a quarter of a millisecond's frames, on a busy machine.
		std::size_t slack = 0;
	};
	const inside_case cases[] = {
		{"inside a lead-in frame", "lead_in_frames 1000", 1001, 1, true},
		{"inside a stream frame", "", 1003, 5, true},
		{"inside the split frame, the fifo empty", "", 0, 2, true},
		// 167 frames read whole and a byte of the next: the position runs 168
		// frames (the read) ahead of the 167, and a card's hardware FIFO
		// would still play them: the rest of frame 167 and 167 more.
		{"inside a stream frame, the read its block", "", 1003, 5 + 167 * 6, false, 12 * 6},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536 " + c.keys)), 0) << c.what;
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 2048, 8192), 0);
		const bytes audio = pattern(6 * 2000, 60);
		if (c.read == 0) {
			split_stream s{h.pcm, peek, audio, {}};
			split_a_frame(s, 100, 1000);
			if (HasFatalFailure())
				return;
			ASSERT_EQ(peek.read_all().size(), 4096U) << c.what;
		} else {
			ASSERT_EQ(write_all(h.pcm, audio.data(), 2000), 0) << c.what;
			ASSERT_GE(snd_pcm_avail(h.pcm), 0);
			bytes taken(c.read);
			ASSERT_EQ(read(peek.fd, taken.data(), c.read), static_cast<ssize_t>(c.read)) << c.what;
		}
		if (c.forgotten)
			std::this_thread::sleep_for(block_forgotten);
		ASSERT_EQ(snd_pcm_drop(h.pcm), 0) << c.what;
		const int rest = peek.queued();
		EXPECT_LE(rest, static_cast<int>(c.rest)) << c.what;
		EXPECT_GE(rest, static_cast<int>(c.rest - c.slack)) << c.what;
		h.close();
		EXPECT_EQ(peek.queued(), rest) << c.what << ": after the close";
	}
}
