// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults the fuzzers found in the module, kept as tests.
#include "tarnelo_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using namespace tarnelo_test;

namespace {

std::string fifo_body(const scratch_fifo &fifo, const std::string &more = "")
{
	return "fifo \"" + fifo.path + "\"\n" + more;
}

} // namespace

// A period larger than the buffer can never be free, so a blocking write
// with a reader reading waits for ever, and so does snd_pcm_wait.
TEST(FoundFaults, PeriodIsNeverLargerThanTheBuffer)
{
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo))), 0);
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
	ASSERT_GE(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
	ASSERT_GE(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
	ASSERT_GE(snd_pcm_hw_params_set_channels(pcm, hw, 6), 0);
	snd_pcm_uframes_t buffer = 16819, period = 18740;
	ASSERT_GE(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer), 0);
	if (snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0) {
		ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
		snd_pcm_hw_params_get_buffer_size(hw, &buffer);
		snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
		EXPECT_LE(period, buffer);
	}
	snd_pcm_close(pcm);
}

// snd_pcm_hw_free on a running stream: alsa-lib unmaps the ring and leaves
// the state RUNNING; the next position query must not read the ring
// (today: a null area dereference, SIGSEGV).
TEST(FoundFaults, PositionQueryAfterHwFreeWhileRunning)
{
	scratch_fifo fifo;
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo))), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
	ASSERT_EQ(snd_pcm_nonblock(pcm, 1), 0);
	const auto audio = pattern(4 * 40000);
	EXPECT_GT(snd_pcm_writei(pcm, audio.data(), 40000), 0); // the FIFO and the ring fill
	ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
	const int queued = fifo_peek(fifo.path).queued();
	ASSERT_GT(queued, 0);
	(void)snd_pcm_hw_free(pcm);
	// It stopped the stream as a drop does: nobody read, so nothing stays,
	// and there is room again, so that a query that wrote would write.
	EXPECT_EQ(fifo_peek(fifo.path).queued(), 0);
	(void)snd_pcm_avail_update(pcm);
	snd_pcm_close(pcm);
}

// snd_pcm_reset on a running stream moves alsa-lib's positions to 0 without
// telling the module. Once alsa-lib has seen the position move, the module
// follows: the stream goes on behind what the reader had, and every frame
// written after the reset arrives. While alsa-lib still has the position at
// 0, the reset is the very call a rewind by all of snd_pcm_rewindable() is
// (both positions 0 again), and is taken as one: the 1000 frames the reader
// played since count as played, and what is written for them is not sent
// again.
TEST(FoundFaults, FramesAfterAResetWhileRunningArrive)
{
	// Reset before and after alsa-lib has asked for the position once.
	for (const bool synced : {false, true}) {
		scratch_fifo fifo;
		fifo_reader reader(fifo.path);
		snd_pcm_t *pcm = nullptr;
		ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo, "clear_on_drop \"false\""))), 0);
		ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
		const auto first = pattern(4 * 1000, 1), second = pattern(4 * 3000, 2);
		ASSERT_EQ(write_all(pcm, first.data(), 1000), 0); // starts; all of it goes into the FIFO
		ASSERT_TRUE(reader.wait_for(first.size()));
		if (synced)
			ASSERT_EQ(snd_pcm_hwsync(pcm), 0);
		ASSERT_EQ(snd_pcm_reset(pcm), 0);
		ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
		ASSERT_EQ(write_all(pcm, second.data(), 3000), 0);
		ASSERT_EQ(snd_pcm_drain(pcm), 0);
		snd_pcm_close(pcm);
		ASSERT_TRUE(reader.wait_eof());
		auto played = first;
		played.insert(played.end(), second.begin() + (synced ? 0 : 4 * 1000), second.end());
		EXPECT_EQ(reader.data().size(), played.size()) << synced;
		EXPECT_TRUE(reader.data() == played) << synced;
	}
}

// The same reset while paused, alsa-lib's position still 0: taken as a rewind
// by all that is rewindable, as above, and nothing else is lost or repeated
// across the pause.
TEST(FoundFaults, FramesAfterAResetWhilePausedArrive)
{
	scratch_fifo fifo;
	fifo_reader reader(fifo.path);
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo, "clear_on_drop \"false\""))), 0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto first = pattern(4 * 1000, 1), second = pattern(4 * 3000, 2);
	ASSERT_EQ(write_all(pcm, first.data(), 1000), 0);
	ASSERT_TRUE(reader.wait_for(first.size()));
	ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
	ASSERT_EQ(snd_pcm_reset(pcm), 0);
	ASSERT_EQ(write_all(pcm, second.data(), 3000), 0); // asks for the position while paused
	ASSERT_EQ(snd_pcm_pause(pcm, 0), 0);
	ASSERT_EQ(snd_pcm_drain(pcm), 0);
	snd_pcm_close(pcm);
	ASSERT_TRUE(reader.wait_eof());
	auto played = first;
	played.insert(played.end(), second.begin() + 4 * 1000, second.end());
	EXPECT_EQ(reader.data().size(), played.size());
	EXPECT_TRUE(reader.data() == played);
}

// A PCM opened with SND_PCM_NONBLOCK drains blocking: alsa-lib's ioplug
// layer takes the drain's mode only from snd_pcm_nonblock. With nobody
// reading for two seconds, the drain must say -EAGAIN at once instead.
TEST(FoundFaults, DrainOfAPcmOpenedNonBlockingDoesNotBlock)
{
	scratch_fifo fifo;
	std::atomic<bool> drained{false};
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	// The reader stays away until the drain returned or two seconds passed.
	fifo_reader reader(fifo.path, 65536, [&](std::size_t) {
		while (!drained && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		return true;
	});
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo)), "test", SND_PCM_STREAM_PLAYBACK,
			   SND_PCM_NONBLOCK),
		  0);
	ASSERT_EQ(set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2), 0);
	const auto audio = pattern(4 * 1000);
	ASSERT_EQ(snd_pcm_writei(pcm, audio.data(), 1000), 1000);
	const int err = snd_pcm_drain(pcm);
	drained = true;
	EXPECT_EQ(err, -EAGAIN);
	snd_pcm_close(pcm);
}

// One period per buffer: once a non-blocking drain has sent everything but
// the frame it holds back, the free space stays below a period while the
// FIFO has room, and snd_pcm_wait polls again at once, for ever, whatever
// its timeout, until the reader has read everything (here after 3 s).
TEST(FoundFaults, WaitDuringADrainWithOnePeriodReturns)
{
	scratch_fifo fifo;
	std::atomic<bool> waited{false};
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	int peek = open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(peek, 0);
	snd_pcm_t *pcm = nullptr;
	ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_body(fifo, "lead_in_frames 16384"))), 0);
	// A module that refuses a single period has no such drain.
	if (set_hw(pcm, SND_PCM_FORMAT_FLOAT64_BE, 1, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 128, 128) != 0) {
		snd_pcm_close(pcm);
		close(peek);
		return;
	}
	ASSERT_EQ(snd_pcm_nonblock(pcm, 1), 0);
	const auto audio = pattern(8 * 128);
	ASSERT_EQ(snd_pcm_writei(pcm, audio.data(), 128), 128); // starts; the lead-in fills the FIFO
	ASSERT_EQ(snd_pcm_drain(pcm), -EAGAIN);
	std::vector<std::uint8_t> sink(32768);
	ASSERT_GT(read(peek, sink.data(), sink.size()), 0); // room: the ring's frames go in
	// Everything is read after 3 s at the latest, which ends the drain.
	fifo_reader reader(fifo.path, 65536, [&](std::size_t) {
		while (!waited && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		return true;
	});
	const auto before = std::chrono::steady_clock::now();
	(void)snd_pcm_wait(pcm, 100);
	waited = true;
	EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "a 100 ms wait";
	snd_pcm_close(pcm);
	close(peek);
}
