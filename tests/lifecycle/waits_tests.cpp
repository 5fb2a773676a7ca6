// SPDX-License-Identifier: LGPL-2.1-or-later
// Waits on a PCM: waits that sleep, drains that always end, a reader at the
// stream's rate that never finds the FIFO empty, waits for such a reader to
// free a page, a reader faster than the rate that gets every frame, and a
// drain that signals keep interrupting.
#include "common.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tarnelo_test;
using namespace std::chrono_literals;
using namespace lifecycle;

// ---- Waits sleep ----

// A one-second snd_pcm_wait on a thread of its own: it must sleep, and
// return `expected` once its time is up. alsa-lib polls again with the
// whole timeout at every wake-up that finds no room, and the plugin's looks
// at a stalled reader come at growing intervals (2 ms up to 808 ms), so the
// wait returns after about 2.6 s where the plugin looks on a timer; on a
// busy machine the looks come later. A wait that does not end is ended
// with a drop so that the test can report it.
void expect_wait_sleeps(snd_pcm_t *pcm, int expected, const std::string &what)
{
	const auto began = clk::now();
	on_thread waiter([pcm] { return snd_pcm_wait(pcm, 1000); });
	EXPECT_TRUE(waiter.still_running(900ms)) << what << ": the wait returned early";
	if (waiter.still_running(0ms))
		EXPECT_LT(waiter.cpu(), spin_limit_seconds) << what << ": the waiting thread spins";
	const bool ended = waiter.done_within(3s);
	EXPECT_TRUE(ended) << what << ": a one-second wait still waits after "
			   << ms_between(began, clk::now()) << " ms";
	if (!ended) {
		(void)snd_pcm_drop(pcm);
		ASSERT_TRUE(waiter.done_within(5s)) << what << ": not even a drop ends the wait";
		return;
	}
	EXPECT_EQ(waiter.result.get(), expected) << what;
}

struct wait_case {
	const char *what;
	std::string keys;
	snd_pcm_uframes_t start_threshold; // 0: alsa-lib's default
	snd_pcm_uframes_t avail_min;	   // 0: a period
	snd_pcm_uframes_t frames;	   // written before the wait, nobody reading
	bool pause;
	snd_pcm_state_t state; // before the wait
};

void PrintTo(const wait_case &c, std::ostream *os)
{
	*os << c.what;
}

class WaitSleeps : public ::testing::TestWithParam<wait_case> {};

// Nothing can make room while nobody reads, the stream is paused or not
// started: a one-second wait times out, asleep.
TEST_P(WaitSleeps, OneSecondWaitTimesOutAsleep)
{
	const wait_case &c = GetParam();
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, c.keys));
	ASSERT_EQ(set_sw(h.pcm, c.start_threshold, c.avail_min), 0);
	const bytes audio = pattern(4 * c.frames, 35);
	ASSERT_EQ(write_all(h.pcm, audio.data(), c.frames), 0);
	if (c.pause) {
		ASSERT_EQ(can_pause(h.pcm), 1);
		ASSERT_EQ(snd_pcm_pause(h.pcm, 1), 0);
	}
	ASSERT_EQ(snd_pcm_state(h.pcm), c.state);
	expect_wait_sleeps(h.pcm, 0, c.what);
}

INSTANTIATE_TEST_SUITE_P(
	Table, WaitSleeps,
	::testing::Values(
		wait_case{"paused with a full ring", "", 0, 0, ring_frames, true, SND_PCM_STATE_PAUSED},
		wait_case{"prepared with a full ring", "", 2 * ring_frames, 0, ring_frames, false, SND_PCM_STATE_PREPARED},
		wait_case{"avail_min beyond the buffer, full ring", "", 0, 10 * ring_frames, ring_frames, false,
			  SND_PCM_STATE_RUNNING},
		// The FIFO holds everything written: the plugin looks again on a timer,
		// and those looks must not keep a timed wait from ending.
		wait_case{"avail_min beyond the buffer, all written in the fifo", "", 0, 10 * ring_frames, 500, false,
			  SND_PCM_STATE_RUNNING},
		wait_case{"full ring all in a fifo larger than the ring", "fifo_size 65536", 0, 0, ring_frames, false,
			  SND_PCM_STATE_RUNNING}),
	[](const auto &info) { return name_of(info.param.what); });

// A wait in PREPARED with a full ring sleeps until the application does
// something: a drop from another thread ends it at once.
TEST(Waits, DropFromAnotherThreadWakesAWaiter)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	ASSERT_EQ(set_sw(h.pcm, 2 * ring_frames, 0), 0);
	const bytes audio = pattern(4 * ring_frames, 36);
	ASSERT_EQ(write_all(h.pcm, audio.data(), ring_frames), 0);
	ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_PREPARED);
	on_thread waiter([&] { return snd_pcm_wait(h.pcm, 5000); });
	ASSERT_TRUE(waiter.still_running(200ms)) << "the wait returned with a full ring";
	EXPECT_LT(waiter.cpu(), spin_limit_seconds);
	const auto dropped = clk::now();
	EXPECT_EQ(snd_pcm_drop(h.pcm), 0);
	ASSERT_TRUE(waiter.done_within(6s));
	EXPECT_LT(ms_between(dropped, waiter.ended()), 100) << "the drop did not wake the waiter";
	(void)waiter.result.get();
}

// avail_min beyond the buffer counts as the whole buffer: a blocking write
// that waits for room goes on once the reader has read, instead of waiting
// for a free space the ring can never have.
TEST(Waits, AvailMinBeyondTheBufferCountsAsTheBuffer)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	ASSERT_EQ(set_sw(h.pcm, 0, 10 * ring_frames), 0);
	{
		snd_pcm_sw_params_t *sw;
		snd_pcm_sw_params_alloca(&sw);
		snd_pcm_uframes_t avail_min = 0;
		ASSERT_EQ(snd_pcm_sw_params_current(h.pcm, sw), 0);
		ASSERT_EQ(snd_pcm_sw_params_get_avail_min(sw, &avail_min), 0);
		EXPECT_EQ(avail_min, ring_frames) << "avail_min beyond the buffer is not clamped to it";
	}
	const snd_pcm_uframes_t total = ring_frames + 3000;
	const bytes audio = pattern(4 * total, 37);
	on_thread writer([&] { return write_all(h.pcm, audio.data(), total); });
	unstick guard{fifo.path, h.pcm, writer};
	ASSERT_TRUE(writer.still_running(1s)) << "the write ended with nobody reading";
	EXPECT_LT(writer.cpu(), spin_limit_seconds) << "the waiting write spins";
	fifo_reader reader(fifo.path);
	ASSERT_TRUE(writer.done_within(5s)) << "the write waits for more room than the ring has";
	EXPECT_EQ(writer.result.get(), 0);
	// A wait for room ends once the reader has emptied the ring.
	on_thread wait([&] { return snd_pcm_wait(h.pcm, 3000); });
	EXPECT_TRUE(wait.done_within(5s)) << "snd_pcm_wait waits for more room than the ring has";
	EXPECT_EQ(wait.result.get(), 1);
	finish_and_expect(h, reader, audio);
}

// A FIFO smaller than the ring fills, and the blocking write that waits for
// room sleeps until a reader comes, then takes everything.
TEST(Waits, BlockingWriteSleepsOnAFullSmallFifo)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size 4096"));
	const snd_pcm_uframes_t total = ring_frames + 30000;
	const bytes audio = pattern(4 * total, 38);
	on_thread writer([&] { return snd_pcm_writei(h.pcm, audio.data(), total); });
	unstick guard{fifo.path, h.pcm, writer};
	ASSERT_TRUE(wait_until([&] { return peek.queued() == 4096; }));
	const double before = writer.cpu();
	EXPECT_TRUE(writer.still_running(1s)) << "the write ended with nobody reading";
	EXPECT_LT(writer.cpu() - before, spin_limit_seconds) << "the waiting write spins";
	EXPECT_EQ(peek.queued(), 4096);
	fifo_reader reader(fifo.path, 1001);
	ASSERT_TRUE(writer.done_within(10s));
	EXPECT_EQ(writer.result.get(), static_cast<snd_pcm_sframes_t>(total));
	finish_and_expect(h, reader, audio);
}

// Applications fetch the poll descriptors once and keep them: there is one,
// and it stays the same whatever the state, the write end's opening at the
// first start included.
TEST(Waits, OnePollDescriptorForTheWholeLife)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK,
			   SND_PCM_NONBLOCK),
		  0);
	std::vector<std::pair<std::string, pollfd>> seen;
	const auto look = [&](const std::string &when) {
		EXPECT_EQ(snd_pcm_poll_descriptors_count(h.pcm), 1) << when;
		pollfd pfds[3] = {};
		EXPECT_EQ(snd_pcm_poll_descriptors(h.pcm, pfds, 3), 1) << when;
		seen.emplace_back(when, pfds[0]);
	};
	look("just opened");
	ASSERT_EQ(set_s16(h.pcm), 0);
	look("prepared");
	look("prepared, asked again");
	const bytes audio = pattern(4 * 3000, 39);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 3000), 3000);
	ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING);
	look("running");
	ASSERT_EQ(snd_pcm_drain(h.pcm), -EAGAIN);
	ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_DRAINING);
	look("draining");
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	look("after a drop");
	ASSERT_EQ(snd_pcm_prepare(h.pcm), 0);
	look("prepared again");
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2), 0);
	look("after new hardware parameters");
	for (const auto &[when, pfd] : seen) {
		EXPECT_EQ(pfd.fd, seen.front().second.fd) << when;
		EXPECT_EQ(pfd.events, POLLIN) << when;
	}
}

// The inotify instances this process holds.
int inotify_instances()
{
	int n = 0;
	for (int fd = 0; fd < 1024; ++fd) {
		char link[64] = {};
		const std::string path = "/proc/self/fd/" + std::to_string(fd);
		if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "anon_inode:inotify")
			++n;
	}
	return n;
}

// A drop and a close return within a millisecond whatever the reader does
// (stalled, gone, never came, the FIFO full), after a wait long enough for
// the reader to count as stalled: nothing the plugin holds to hear of the
// reader's next read costs a close the kernel's 10 ms of an inotify watch's
// end. The worst of the runs is printed; the bound tested leaves room for a
// busy machine.
TEST(Waits, DropAndCloseReturnAtOnceWhateverTheReaderDoes)
{
	enum class reader_state { stalled, gone, never_came, full };
	struct stop_case {
		const char *what;
		reader_state reader;
		snd_pcm_uframes_t period, buffer;
		bool drop_first; // else the close alone
	};
	const stop_case cases[] = {
		{"stalled, aplay's ring, drop", reader_state::stalled, 6000, 24000, true},
		{"stalled, aplay's ring, close", reader_state::stalled, 6000, 24000, false},
		{"stalled, a ring of four pages, drop", reader_state::stalled, 1024, 4096, true},
		{"stalled, 6000-frame ring, close", reader_state::stalled, 1500, 6000, false},
		{"gone, aplay's ring, close", reader_state::gone, 6000, 24000, false},
		{"never came, mpv's ring, drop", reader_state::never_came, 2400, 9600, true},
		{"never came, mpv's ring, close", reader_state::never_came, 2400, 9600, false},
		{"the fifo full, close", reader_state::full, 1024, 4096, false},
	};
	long long worst_us = 0;
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		const std::string keys = fifo_key(fifo.path) + (c.reader == reader_state::full ? "fifo_size 4096" : "");
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", keys), "test", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer),
			  0);
		const bytes audio = pattern(4 * 4 * c.buffer, 95);
		std::optional<fifo_reader> reader;
		if (c.reader == reader_state::gone)
			reader.emplace(fifo.path, 1920, [](std::size_t n) { return n < 19200; });
		std::size_t handed = 0;
		for (int i = 0; i < 20; ++i) {
			const snd_pcm_sframes_t n = snd_pcm_writei(h.pcm, audio.data() + 4 * handed, 4 * c.buffer - handed);
			if (n > 0)
				handed += static_cast<std::size_t>(n);
			if (c.reader == reader_state::stalled && i == 0) {
				bytes some(4000);
				ASSERT_EQ(read(peek.fd, some.data(), some.size()), 4000) << c.what;
			}
			std::this_thread::sleep_for(5ms);
		}
		if (reader)
			ASSERT_TRUE(reader->wait_for(19200, 2s)) << c.what;
		// A wait long enough for the reader to count as stalled; nothing
		// ends it but its timeout. The FIFO, full, is to wake it.
		EXPECT_EQ(snd_pcm_wait(h.pcm, 600), 0) << c.what;
		EXPECT_EQ(inotify_instances(), 0) << c.what << ": an inotify watch waits for the reader";
		const auto us = [](clk::time_point from, clk::time_point to) {
			return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
		};
		long long took = 0;
		if (c.drop_first) {
			const auto before = clk::now();
			ASSERT_EQ(snd_pcm_drop(h.pcm), 0) << c.what;
			took = us(before, clk::now());
		}
		const auto closing = clk::now();
		h.close();
		took = std::max(took, us(closing, clk::now()));
		worst_us = std::max(worst_us, took);
		EXPECT_LT(took, 5000) << c.what << ": " << took << " us";
	}
	std::printf("worst drop or close: %lld us\n", worst_us);
}

// ---- A drain always ends ----

struct unblock_case {
	const char *what;
	std::string fifo_size;
	snd_pcm_uframes_t frames;
	bool hw_free; // else prepare
};

void PrintTo(const unblock_case &c, std::ostream *os)
{
	*os << c.what;
}

class DrainEnds : public ::testing::TestWithParam<unblock_case> {};

// A drain waits for a reader that does not read; a prepare or hw_free from
// another thread ends it at once.
TEST_P(DrainEnds, WhenAnotherThreadResetsTheStream)
{
	const unblock_case &c = GetParam();
	scratch_fifo fifo;
	fifo_peek stalled(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size " + c.fifo_size));
	const bytes audio = pattern(4 * c.frames, 44);
	ASSERT_EQ(write_all(h.pcm, audio.data(), c.frames), 0);
	ASSERT_GT(stalled.queued(), 0);
	on_thread drain([&] { return snd_pcm_drain(h.pcm); });
	unstick guard{fifo.path, h.pcm, drain};
	ASSERT_TRUE(drain.still_running(200ms)) << "the drain ended with nobody reading";
	const auto called = clk::now();
	const int err = c.hw_free ? snd_pcm_hw_free(h.pcm) : snd_pcm_prepare(h.pcm);
	EXPECT_EQ(err, 0);
	ASSERT_TRUE(drain.done_within(5s)) << "the drain goes on waiting";
	EXPECT_LT(ms_between(called, drain.ended()), 100);
	(void)drain.result.get();
}

INSTANTIATE_TEST_SUITE_P(
	Table, DrainEnds,
	::testing::Values(unblock_case{"prepare, all in the fifo", "65536", 3000, false},
			  unblock_case{"prepare, the ring holds frames", "4096", ring_frames, false},
			  unblock_case{"hw_free, all in the fifo", "65536", 3000, true},
			  unblock_case{"hw_free, the ring holds frames", "4096", ring_frames, true}),
	[](const auto &info) { return name_of(info.param.what); });

// ---- A reader at the stream's rate ----

struct paced_case {
	const char *what;
	snd_pcm_uframes_t period;
	snd_pcm_uframes_t buffer;
	// A ring smaller than a read needs the reader's block, which its first
	// reads show: reads before then may be short.
	std::chrono::milliseconds learning = std::chrono::milliseconds(0);
};

void PrintTo(const paced_case &c, std::ostream *os)
{
	*os << c.what;
}

// 3 s of audio from a blocking writer into a reader that takes 20 ms of it
// every 20 ms on an absolute clock, as a streaming server does. Before it
// keeps each read of `n` bytes, `on_read(got, n, began, next)` sees what it
// has, when the read began and when the next one is due, which it may move.
// Returns what arrived once the stream is played, drained and closed.
constexpr std::size_t paced_frame = 4;
constexpr std::size_t paced_tick = 48000 / 50 * paced_frame;
constexpr std::size_t paced_total = 3 * 48000 * paced_frame;
using read_hook = std::function<void(const bytes &got, std::size_t n, std::chrono::steady_clock::time_point began,
				     std::chrono::steady_clock::time_point &next)>;

bytes play_to_paced_reader(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, const bytes &audio,
			   const read_hook &on_read)
{
	scratch_fifo fifo;
	pcm_handle h;
	EXPECT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	if (h.pcm == nullptr)
		return {};
	EXPECT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, period, buffer), 0);
	bytes got;
	std::thread reader([&] {
		const int fd = open_when_written(fifo.path);
		if (fd < 0)
			return;
		auto next = std::chrono::steady_clock::now();
		bytes buf(paced_tick);
		for (;;) {
			const auto began = std::chrono::steady_clock::now();
			const ssize_t n = read(fd, buf.data(), buf.size());
			if (n <= 0)
				break;
			if (got.empty())
				next = std::chrono::steady_clock::now();
			next += 20ms;
			on_read(got, static_cast<std::size_t>(n), began, next);
			got.insert(got.end(), buf.begin(), buf.begin() + n);
			std::this_thread::sleep_until(next);
		}
		close(fd);
	});
	const int played = write_all(h.pcm, audio.data(), audio.size() / paced_frame);
	EXPECT_EQ(played, 0);
	EXPECT_EQ(played == 0 ? drain_within(h.pcm) : played, 0);
	h.close();
	reader.join();
	return got;
}

class PacedReader : public ::testing::TestWithParam<paced_case> {};

// The writer's waits follow the reader's pace (by the reader's room or by
// the timer once the pace is known), and the FIFO never runs dry under the
// reader, so every read between the first byte and the last gets all it
// asks for, and all of it arrives in order.
TEST_P(PacedReader, NeverFindsTheFifoEmpty)
{
	const paced_case &c = GetParam();
	const bytes audio = pattern(paced_total, 61);
	int short_reads = 0;
	std::chrono::steady_clock::time_point first{};
	const bytes got = play_to_paced_reader(c.period, c.buffer, audio,
					       [&](const bytes &had, std::size_t n, auto began, auto &) {
						       if (had.empty())
							       first = began;
						       if (!had.empty() && began - first >= c.learning && n < paced_tick &&
							   had.size() + n < paced_total)
							       ++short_reads;
					       });
	EXPECT_EQ(short_reads, 0) << "the reader found the FIFO empty in the middle of the stream";
	EXPECT_TRUE(same_bytes(got, audio));
}

INSTANTIATE_TEST_SUITE_P(
	Table, PacedReader,
	::testing::Values(paced_case{"aplay's default ring, larger than the fifo", 6000, 24000},
			  paced_case{"ring of four pages, as large as the fifo", 1024, 4096},
			  paced_case{"periods of eight pages", 8192, 32768},
			  paced_case{"periods of a page and a half, ring of six", 1536, 6144},
			  paced_case{"mpv's ring, 50 ms periods off the reader's blocks", 2400, 9600},
			  paced_case{"ogg123's ring of 20 ms", 240, 960},
			  paced_case{"fluidsynth's ring of 10.7 ms, smaller than a read", 128, 512, 200ms}),
	[](const auto &info) { return name_of(info.param.what); });

struct stall_case {
	const char *what;
	snd_pcm_uframes_t period;
	snd_pcm_uframes_t buffer;
	bool catches_up; // reads what it missed at once, or goes on at its pace
};

void PrintTo(const stall_case &c, std::ostream *os)
{
	*os << c.what;
}

class StalledReader : public ::testing::TestWithParam<stall_case> {};

// A streaming server whose reads stall for a second (a busy machine, a
// network that blocks it) and then go on at its pace, or first catch up on
// the second it missed: the ring's frames wait for it in the FIFO, and the
// writer, asleep for the stall, must hear of its first read at once and
// keep up with it. Woken only by its own looks, which a stall spaces out to
// as long as the stall, it left the reader without audio for all but the
// ring's length of another second; a reader that caught up had the FIFO
// emptied, and waited for the writer's period waits learnt in the stall.
TEST_P(StalledReader, FindsTheStreamGoingOnWhenItReadsAgain)
{
	const stall_case &c = GetParam();
	const bytes audio = pattern(paced_total, 67);
	const int fds = open_fd_count();
	bool stalled = false;
	std::chrono::steady_clock::duration longest{};
	const bytes got = play_to_paced_reader(c.period, c.buffer, audio,
					       [&](const bytes &had, std::size_t n, auto began, auto &next) {
						       if (stalled && had.size() + n < paced_total)
							       longest = std::max(longest, std::chrono::steady_clock::now() - began);
						       if (!stalled && had.size() + n >= paced_total / 6) {
							       stalled = true;
							       std::this_thread::sleep_for(1s);
							       if (!c.catches_up)
								       next += 1s;
						       }
					       });
	EXPECT_LT(longest, 100ms) << "the reader waited for audio after its stall";
	EXPECT_TRUE(same_bytes(got, audio));
	EXPECT_EQ(open_fd_count(), fds) << "the watch for the reader's reads outlived the PCM";
}

INSTANTIATE_TEST_SUITE_P(
	Table, StalledReader,
	::testing::Values(stall_case{"aplay's default ring", 6000, 24000, false},
			  stall_case{"aplay's default ring, catching up", 6000, 24000, true},
			  stall_case{"mpv's ring", 2400, 9600, false},
			  stall_case{"mpv's ring, catching up", 2400, 9600, true},
			  stall_case{"a ring of four pages", 1024, 4096, false},
			  stall_case{"ogg123's ring of 20 ms", 240, 960, false},
			  stall_case{"ogg123's ring of 20 ms, catching up", 240, 960, true}),
	[](const auto &info) { return name_of(info.param.what); });

// ---- A reader of blocks ----

// Takes 20 ms of audio every 20 ms, as a streaming server does, until held;
// it can enlarge the FIFO on the way.
class paced_reader {
public:
	// Opens the FIFO on its own thread: that waits for the PCM's write end.
	explicit paced_reader(const std::string &path) : path_(path)
	{
		thread_ = std::thread([this] { run(); });
	}
	~paced_reader()
	{
		thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	paced_reader(const paced_reader &) = delete;
	paced_reader &operator=(const paced_reader &) = delete;

	// Returns once no read is under way and none can begin.
	bool hold()
	{
		hold_ = true;
		return wait_until([&] { return parked_.load(); }, 5s);
	}
	void go() { hold_ = false; }
	int resize(int size) const { return fd_ >= 0 ? fcntl(fd_, F_SETPIPE_SZ, size) : -1; }
	std::size_t count() const { return count_; }
	// The most it can have consumed by now: it counts a read before the
	// read begins.
	std::size_t most() const { return most_; }
	bool wait_eof() const { return wait_until([&] { return eof_.load(); }, 10s); }
	const bytes &data() const { return data_; } // once at end of file

private:
	void run()
	{
		fd_ = open_when_written(path_);
		if (fd_ < 0) {
			eof_ = true;
			return;
		}
		constexpr std::size_t tick = 48000 / 50 * 4;
		bytes buf(tick);
		auto next = std::chrono::steady_clock::now();
		for (;;) {
			parked_ = hold_.load();
			if (parked_) {
				std::this_thread::sleep_for(1ms);
				next = std::chrono::steady_clock::now();
				continue;
			}
			most_ = count_ + tick;
			const ssize_t n = read(fd_, buf.data(), buf.size());
			if (n <= 0)
				break;
			data_.insert(data_.end(), buf.begin(), buf.begin() + n);
			count_ += static_cast<std::size_t>(n);
			most_ = count_.load();
			next += 20ms;
			std::this_thread::sleep_until(next);
		}
		eof_ = true;
	}

	std::string path_;
	std::atomic<int> fd_{-1};
	std::atomic<bool> hold_{false};
	std::atomic<bool> parked_{false};
	std::atomic<bool> eof_{false};
	std::atomic<std::size_t> count_{0};
	std::atomic<std::size_t> most_{0};
	bytes data_;
	std::thread thread_;
};

// ---- Waits for a period ----

// A ring's shape, as for the paced reader above.
class PeriodWaits : public ::testing::TestWithParam<paced_case> {};

// Wake-ups of an application that waits as mpv does, in a span of the
// stream: those that found the room there, and those that found it short.
struct wake_count {
	int ready = 0;
	int short_of_room = 0;
};

// An application that polls the descriptors and writes what is free, as
// mpv does, plays 3 s into a reader that takes 20 ms blocks; the stream
// must arrive whole. Counts its wake-ups in the first `start_span` of the
// stream and after its first second.
void play_as_mpv(const paced_case &c, std::chrono::milliseconds start_span, wake_count *start, wake_count *later)
{
	constexpr std::size_t frame = 4;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer), 0);
	const bytes audio = pattern(3 * 48000 * frame, 71);
	paced_reader reader(fifo.path);
	std::size_t handed = 0;
	std::optional<std::chrono::steady_clock::time_point> began;
	while (handed < audio.size()) {
		const snd_pcm_sframes_t avail = snd_pcm_avail_update(h.pcm);
		ASSERT_GE(avail, 0);
		const auto frames = std::min<std::size_t>(static_cast<std::size_t>(avail), (audio.size() - handed) / frame);
		if (frames > 0) {
			if (!began)
				began = std::chrono::steady_clock::now();
			const snd_pcm_sframes_t n = snd_pcm_writei(h.pcm, audio.data() + handed, frames);
			ASSERT_EQ(n, static_cast<snd_pcm_sframes_t>(frames));
			handed += frames * frame;
			continue;
		}
		// A wait, as mpv's: the descriptors, then polls until there is room.
		pollfd pfd{};
		ASSERT_EQ(snd_pcm_poll_descriptors(h.pcm, &pfd, 1), 1);
		for (unsigned short revents = 0; (revents & POLLOUT) == 0;) {
			ASSERT_EQ(poll(&pfd, 1, 1000), 1) << "the wait did not end";
			ASSERT_EQ(snd_pcm_poll_descriptors_revents(h.pcm, &pfd, 1, &revents), 0);
			const auto at = std::chrono::steady_clock::now() - *began;
			wake_count *span = at < start_span ? start : at >= 1s ? later : nullptr;
			if (span != nullptr)
				++((revents & POLLOUT) != 0 ? span->ready : span->short_of_room);
		}
	}
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

// A period's room comes only with the block that ends it, later than the
// rate says. A wait lasts until the reader's blocks should have made it,
// counted from its last read: the application is woken to find its room
// short no more than three times for each time it finds it there (the
// block, measured beyond the rate, may be smaller than the read).
TEST_P(PeriodWaits, ABlockReadersLateRoomWakesTheApplicationAFewTimesAPeriod)
{
	wake_count start;
	wake_count later;
	ASSERT_NO_FATAL_FAILURE(play_as_mpv(GetParam(), 0ms, &start, &later));
	EXPECT_GT(later.ready, 5);
	EXPECT_LE(later.short_of_room, 3 * later.ready)
		<< later.ready << " wake-ups with the room there, " << later.short_of_room << " that found it short";
}

// At the stream's start the application is not woken every few
// milliseconds between the reader's blocks. Allowed: two short wake-ups a
// period, while the reader's first blocks show its block, and the waits
// before its first block (2, 4, 8 and 16 ms), in which a reader that takes
// everything at once must be seen.
TEST_P(PeriodWaits, AtTheStartTheApplicationIsNotWokenBetweenBlocks)
{
	const paced_case &c = GetParam();
	constexpr auto span = 250ms;
	wake_count start;
	wake_count later;
	ASSERT_NO_FATAL_FAILURE(play_as_mpv(c, span, &start, &later));
	const auto periods = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(span).count() *
					      48 / 1000 / static_cast<long>(c.period));
	EXPECT_LE(start.short_of_room, 2 * periods + 6)
		<< start.ready << " wake-ups with the room there, " << start.short_of_room
		<< " that found it short, in " << periods << " periods";
}

INSTANTIATE_TEST_SUITE_P(
	Table, PeriodWaits,
	::testing::Values(paced_case{"mpv's ring, 50 ms periods", 2400, 9600},
			  paced_case{"25 ms periods, ring of four", 1200, 4800},
			  paced_case{"aplay's default ring", 6000, 24000},
			  paced_case{"periods of a page, ring of four", 1024, 4096}),
	[](const auto &info) { return name_of(info.param.what); });

// An application that fetches the descriptors once and then polls them
// for the whole stream, writing what is free at every wake-up, as
// PulseAudio's sink does (a 100 ms ring of 25 ms periods), into a reader of
// 20 ms blocks. After its write, the next wait is set up for it: its next
// poll does not return at once to find no room. Before, 25 of 70 writes
// were followed by such a wake-up. The stream arrives whole.
TEST(PeriodWaits, AnApplicationThatFetchesTheDescriptorsOnceIsNotWokenAtOnceAfterItsWrite)
{
	constexpr std::size_t frame = 4;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1200, 4800), 0);
	const bytes audio = pattern(3 * 48000 * frame, 75);
	paced_reader reader(fifo.path);
	pollfd pfd{};
	ASSERT_EQ(snd_pcm_poll_descriptors(h.pcm, &pfd, 1), 1);
	std::size_t handed = 0;
	int writes = 0;
	int at_once = 0;
	const auto counted_from = std::chrono::steady_clock::now() + 1s;
	while (handed < audio.size()) {
		const snd_pcm_sframes_t avail = snd_pcm_avail_update(h.pcm);
		ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
		const auto frames = std::min<std::size_t>(static_cast<std::size_t>(avail), (audio.size() - handed) / frame);
		if (frames > 0) {
			const snd_pcm_sframes_t n = snd_pcm_writei(h.pcm, audio.data() + handed, frames);
			ASSERT_EQ(n, static_cast<snd_pcm_sframes_t>(frames));
			handed += frames * frame;
			snd_pcm_sframes_t delay = 0;
			ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
			if (std::chrono::steady_clock::now() >= counted_from)
				++writes;
		}
		if (handed >= audio.size())
			break;
		const auto polled = std::chrono::steady_clock::now();
		ASSERT_EQ(poll(&pfd, 1, 1000), 1) << "the wait did not end";
		unsigned short revents = 0;
		ASSERT_EQ(snd_pcm_poll_descriptors_revents(h.pcm, &pfd, 1, &revents), 0);
		const snd_pcm_sframes_t now_free = snd_pcm_avail_update(h.pcm);
		ASSERT_GE(now_free, 0);
		if (polled >= counted_from && now_free == 0 && std::chrono::steady_clock::now() - polled < 1ms)
			++at_once;
	}
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
	EXPECT_GT(writes, 10);
	EXPECT_LE(at_once, writes / 10) << writes << " writes, " << at_once
					<< " polls that returned at once to find no room";
}

struct paced_position_case {
	const char *what;
	snd_pcm_uframes_t period;
};

void PrintTo(const paced_position_case &c, std::ostream *os)
{
	*os << c.what;
}

class PacedPosition : public ::testing::TestWithParam<paced_position_case> {};

// At the reader's pace, a position asked for right after a hand-over is
// never ahead of what the reader can have read by more than its block (20
// ms), however little time has passed since the plugin last looked at the
// FIFO, and it still follows the reader: the application gets room as the
// reader takes the stream, and the stream arrives whole.
TEST_P(PacedPosition, NeverAheadOfTheReaderRightAfterAHandOver)
{
	const paced_position_case &c = GetParam();
	constexpr std::size_t frame = 4;
	const snd_pcm_uframes_t buffer = 4 * c.period;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK,
			   SND_PCM_NONBLOCK),
		  0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, buffer), 0);
	const bytes audio = pattern(2 * 48000 * frame, 73);
	const std::size_t total = audio.size() / frame;
	std::size_t written = 0;
	paced_reader reader(fifo.path);
	int checked = 0;
	const auto until = clk::now() + 1500ms;
	while (written < total && clk::now() < until) {
		const snd_pcm_sframes_t n =
			snd_pcm_writei(h.pcm, &audio[frame * written], std::min<std::size_t>(total - written, c.period));
		if (n == -EAGAIN) {
			std::this_thread::sleep_for(2ms);
			continue;
		}
		ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
		written += static_cast<std::size_t>(n);
		const snd_pcm_sframes_t avail = snd_pcm_avail(h.pcm);
		const std::size_t most = reader.most() / frame;
		ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
		ASSERT_LE(static_cast<std::size_t>(avail), buffer);
		const std::size_t position = written - (buffer - static_cast<std::size_t>(avail));
		ASSERT_LE(position, most + 960) << "after " << written << " frames: the position is ahead of the reader";
		++checked;
	}
	EXPECT_GT(written, 48000U) << "the application got no room as the reader took the stream";
	EXPECT_GT(checked, 20);
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
	ASSERT_EQ(write_all(h.pcm, &audio[frame * written], total - written), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

INSTANTIATE_TEST_SUITE_P(Table, PacedPosition,
			 ::testing::Values(paced_position_case{"periods of a page, waits for a page", 1024},
					   paced_position_case{"periods of 2400 frames, timed waits", 2400}),
			 [](const auto &info) { return name_of(info.param.what); });

// ---- A reader faster than the rate ----

// A reader that takes everything at once, from a writer faster than the
// rate: frames go into the FIFO in larger pieces than the application hands
// over, and none stays behind, whether the stream ends with a drain, the
// application stops writing for a while and closes, or it drops the stream
// right after its last write with clear_on_drop off.
TEST(FastReader, EveryFrameArrivesHoweverTheStreamEnds)
{
	enum class ending { drain, pause_then_close, drop_kept };
	for (const ending how : {ending::drain, ending::pause_then_close, ending::drop_kept}) {
		const char *what = how == ending::drain ? "drained" : how == ending::pause_then_close ? "closed after a pause"
												       : "dropped, kept";
		scratch_fifo fifo;
		fifo_reader reader(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo, how == ending::drop_kept ? clear_on_drop_key(false) : ""));
		// Pieces of odd sizes, a few times faster than the rate, for longer
		// than the plugin takes to see that the reader takes more than the
		// rate.
		const std::size_t frames = 120000;
		const bytes audio = pattern(4 * frames, 63 + static_cast<std::uint32_t>(how));
		for (std::size_t done = 0, i = 0; done < frames; ++i) {
			const std::size_t piece = std::min<std::size_t>(frames - done, 1 + (i * 613) % 1500);
			ASSERT_EQ(write_all(h.pcm, &audio[4 * done], piece), 0);
			done += piece;
			if (done < frames)
				std::this_thread::sleep_for(2ms);
		}
		if (how == ending::drain)
			ASSERT_EQ(drain_within(h.pcm), 0);
		else if (how == ending::pause_then_close)
			std::this_thread::sleep_for(100ms); // more than one and a half periods: an ending
		else
			ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
		h.close();
		ASSERT_TRUE(reader.wait_eof());
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << what;
	}
}

// Hands over up to `most` frames of `audio` from `written` on, in pieces of
// at most `piece`, as far as the non-blocking PCM takes them now.
void hand_over(snd_pcm_t *pcm, const bytes &audio, std::size_t &written, std::size_t most,
	       std::size_t piece = std::numeric_limits<std::size_t>::max())
{
	const std::size_t goal = std::min(audio.size() / 4, written + most);
	while (written < goal) {
		const snd_pcm_sframes_t n = snd_pcm_writei(pcm, &audio[4 * written], std::min(goal - written, piece));
		if (n == -EAGAIN)
			return;
		ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
		written += static_cast<std::size_t>(n);
	}
}

// Lets the reader go and ends the stream with blocking writes of the rest of
// `audio` from `written` on and a drain: the reader gets all of `audio`.
void play_out(pcm_handle &h, gated_reader &reader, const bytes &audio, std::size_t written)
{
	reader.go();
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
	ASSERT_EQ(write_all(h.pcm, &audio[4 * written], audio.size() / 4 - written), 0);
	finish_and_expect(h, reader, audio);
}

// Close to half a second of an application that hands over about sixteen
// times the rate to a reader that takes whatever comes: long enough for the
// plugin to see the reader outrun the stream.
void outrun(snd_pcm_t *pcm, const bytes &audio, std::size_t &written)
{
	for (int i = 0; i < 100; ++i) {
		ASSERT_NO_FATAL_FAILURE(hand_over(pcm, audio, written, 4000));
		std::this_thread::sleep_for(5ms);
	}
}

// A reader that shares the application's CPU takes nothing while the
// application runs, and empties the FIFO as soon as it sleeps. Having taken
// a page at the stream's start, before its pace is measured, it looks like
// one at the rate that has taken its first block; yet the application's
// first wait for room must stay short, so that the emptied FIFO is seen
// within it, not after a period (125 ms with aplay's defaults, with which
// aplay took 175 instead of 50 ms for 65 MB in half the runs on one CPU).
TEST(FastReader, TheFirstWaitForRoomIsShortBeforeTheReadersPaceIsKnown)
{
	constexpr snd_pcm_uframes_t period = 6000;
	constexpr snd_pcm_uframes_t buffer = 24000;
	scratch_fifo fifo;
	gated_reader reader(fifo.path, {65536}, true);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK,
			   SND_PCM_NONBLOCK),
		  0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, period, buffer), 0);
	ASSERT_EQ(set_sw(h.pcm, period, period), 0);
	const bytes audio = pattern(4 * 3 * buffer, 29);
	std::size_t written = 0;
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, period));
	ASSERT_TRUE(reader.go_for(4096)) << "the reader did not get the stream's first page";
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, buffer));
	ASSERT_EQ(snd_pcm_avail(h.pcm), 0) << "the ring is not full";
	pollfd pfd{};
	ASSERT_EQ(snd_pcm_poll_descriptors(h.pcm, &pfd, 1), 1);
	EXPECT_EQ(poll(&pfd, 1, 60), 1) << "the first wait for room lasts more than 60 ms";
	unsigned short revents = 0;
	ASSERT_EQ(snd_pcm_poll_descriptors_revents(h.pcm, &pfd, 1, &revents), 0);
	EXPECT_EQ(revents & POLLOUT, 0) << "room for a period, with the reader held";
	ASSERT_NO_FATAL_FAILURE(play_out(h, reader, audio, written));
}

// A reader that takes whatever comes (a converter, a recorder, or a server
// filling a buffer of its own first) has what the FIFO holds as its block:
// the application can hand over the ring and more beyond what the reader
// has consumed, but no more than the FIFO holds. Once the reader takes the stream at the rate,
// within two windows of its block the position runs ahead of it by its new
// block only, and what is in flight is the ring and that block. The delay
// stays the truth all along, and the stream arrives whole.
TEST(FastReader, AReaderThatFillsABufferFirstGetsTheRingAndThenItsBlock)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	gated_reader reader(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK,
			   SND_PCM_NONBLOCK),
		  0);
	ASSERT_EQ(set_s16(h.pcm), 0);
	const std::size_t total = 2'000'000;
	const bytes audio = pattern(4 * total, 71);
	std::size_t written = 0;
	const auto unread = [&] { return written - reader.count() / 4; };
	const auto expect_true_delay = [&](const char *when) {
		snd_pcm_sframes_t delay = -1;
		ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0) << when;
		EXPECT_EQ(delay, static_cast<snd_pcm_sframes_t>(unread())) << when;
	};
	ASSERT_NO_FATAL_FAILURE(outrun(h.pcm, audio, written));
	ASSERT_TRUE(reader.hold());
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, total, period_frames));
	expect_true_delay("the reader standing still");
	EXPECT_GT(unread(), ring_frames) << "the reader's block was not handed over";
	EXPECT_LE(unread(), ring_frames + static_cast<std::size_t>(peek.capacity()) / 4)
		<< "more than the ring and the FIFO in flight";
	// Now at the rate: 20 ms of audio every 20 ms.
	constexpr std::size_t block = 960;
	for (int i = 0; i < 40; ++i) {
		ASSERT_TRUE(reader.go_for(4 * block)) << "step " << i;
		ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, total, period_frames));
		expect_true_delay("the reader at the rate");
		if (i >= 30) {
			// 600 ms on: the ring, the block and 50 ms at most.
			EXPECT_LE(unread(), ring_frames + block + 2400) << "step " << i;
		}
		std::this_thread::sleep_for(20ms);
	}
	reader.go();
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
	while (written < total) {
		ASSERT_EQ(write_all(h.pcm, &audio[4 * written], total - written), 0);
		written = total;
	}
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

// A reader that fills a buffer of its own first (a jitter buffer, a player's
// cache, a server): it takes everything as fast as it can for a while, then
// 10 ms every 10 ms. A blocking writer of periods into it, rings of 85, 100
// and 500 ms: once the reader is at its pace (two windows of its block and
// the ring's time on), the delay is at most the ring, one block and 50 ms,
// and no write blocks for longer than the ring's time and 40 ms; a drop then
// lets at most the reader's block through.
struct prefill_case {
	const char *what;
	snd_pcm_uframes_t period, buffer;
	std::chrono::milliseconds prefill;
};

void PrintTo(const prefill_case &c, std::ostream *os)
{
	*os << c.what;
}

class Prefill : public ::testing::TestWithParam<prefill_case> {};

TEST_P(Prefill, OnceAtItsPaceTheRingAndOneBlockAreInFlight)
{
	const prefill_case &c = GetParam();
	constexpr std::size_t frame = 4, block = 1920;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer), 0);
	std::atomic<std::size_t> read_bytes{0};
	std::thread reader([&] {
		const int fd = open_when_written(fifo.path);
		if (fd < 0)
			return;
		bytes buf(65536);
		const auto began = clk::now();
		auto next = began + c.prefill;
		for (;;) {
			const bool filling = clk::now() < began + c.prefill;
			const ssize_t n = read(fd, buf.data(), filling ? buf.size() : block);
			if (n <= 0)
				break;
			read_bytes += static_cast<std::size_t>(n);
			if (!filling) {
				next += 10ms;
				std::this_thread::sleep_until(next);
			}
		}
		close(fd);
	});
	const bytes audio = pattern(frame * c.period, 81);
	const auto started = clk::now();
	const auto ring = std::chrono::milliseconds(c.buffer * 1000 / 48000);
	const auto paced = started + c.prefill + 600ms + ring;
	long long longest_write = 0;
	snd_pcm_sframes_t largest_delay = 0;
	while (clk::now() < paced + 800ms) {
		const auto before = clk::now();
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), c.period), static_cast<snd_pcm_sframes_t>(c.period));
		if (before < paced)
			continue;
		longest_write = std::max(longest_write, ms_between(before, clk::now()));
		snd_pcm_sframes_t delay = 0;
		ASSERT_EQ(snd_pcm_delay(h.pcm, &delay), 0);
		largest_delay = std::max(largest_delay, delay);
	}
	EXPECT_LE(largest_delay, static_cast<snd_pcm_sframes_t>(c.buffer + block / frame + 2400))
		<< "frames in flight beyond the ring and the reader's block";
	EXPECT_LE(longest_write, ring.count() + 40) << "a write blocked longer than the ring";
	const std::size_t at_drop = read_bytes.load();
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	h.close();
	reader.join();
	// The block, and the read under way at the drop.
	EXPECT_LE(read_bytes.load() - at_drop, 2 * block + frame) << "more than the reader's block after the drop";
	std::printf("%s: delay at most %.1f ms, writes at most %lld ms, %.1f ms after the drop\n", c.what,
		    static_cast<double>(largest_delay) / 48, longest_write,
		    static_cast<double>(read_bytes.load() - at_drop) / frame / 48);
}

INSTANTIATE_TEST_SUITE_P(
	Table, Prefill,
	::testing::Values(prefill_case{"85 ms ring, no prefill", 1024, 4096, 0ms},
			  prefill_case{"85 ms ring, 1 s prefill", 1024, 4096, 1000ms},
			  prefill_case{"85 ms ring, 2 s prefill", 1024, 4096, 2000ms},
			  prefill_case{"100 ms ring, no prefill", 1200, 4800, 0ms},
			  prefill_case{"100 ms ring, 1 s prefill", 1200, 4800, 1000ms},
			  prefill_case{"100 ms ring, 2 s prefill", 1200, 4800, 2000ms},
			  prefill_case{"500 ms ring, no prefill", 6000, 24000, 0ms},
			  prefill_case{"500 ms ring, 1 s prefill", 6000, 24000, 1000ms},
			  prefill_case{"500 ms ring, 2 s prefill", 6000, 24000, 2000ms}),
	[](const auto &info) { return name_of(info.param.what); });

// A rewind while the position runs ahead of a fast reader by its block (the
// ring) takes back only what is beyond the position, and the application's
// writing the same frames again leaves the stream whole: nothing lost,
// nothing twice.
TEST(FastReader, ARewindBeyondTheReadersBlockLosesNothing)
{
	scratch_fifo fifo;
	gated_reader reader(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "", SND_PCM_NONBLOCK));
	const std::size_t total = 2'000'000;
	const bytes audio = pattern(4 * total, 72);
	std::size_t written = 0;
	ASSERT_NO_FATAL_FAILURE(outrun(h.pcm, audio, written));
	// The FIFO takes more than a ring while the reader stands still; the
	// last frames written are in it beyond the position alsa-lib last asked
	// for, so they are rewindable.
	ASSERT_TRUE(reader.hold());
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, 5 * ring_frames));
	const snd_pcm_sframes_t rewindable = snd_pcm_rewindable(h.pcm);
	ASSERT_GT(rewindable, 1);
	EXPECT_LE(rewindable, static_cast<snd_pcm_sframes_t>(ring_frames));
	const snd_pcm_sframes_t back = rewindable / 2; // the frames before the target stay
	ASSERT_EQ(snd_pcm_rewind(h.pcm, static_cast<snd_pcm_uframes_t>(back)), back);
	written -= static_cast<std::size_t>(back);
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, total));
	ASSERT_NO_FATAL_FAILURE(play_out(h, reader, audio, written));
}

// A fast reader that empties the FIFO makes room for the whole ring at once:
// everything handed over counts as played, and a waiter may go now, rather
// than on a timer while the FIFO has room.
struct emptied_case {
	const char *what;
	const char *keys;
};

void PrintTo(const emptied_case &c, std::ostream *os)
{
	*os << c.what;
}

class EmptiedFifo : public ::testing::TestWithParam<emptied_case> {};

TEST_P(EmptiedFifo, RoomForTheRingAtOnce)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	gated_reader reader(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, GetParam().keys, SND_PCM_NONBLOCK));
	const std::size_t total = 2'000'000;
	const bytes audio = pattern(4 * total, 73);
	std::size_t written = 0;
	ASSERT_NO_FATAL_FAILURE(outrun(h.pcm, audio, written));
	ASSERT_TRUE(reader.hold());
	ASSERT_NO_FATAL_FAILURE(hand_over(h.pcm, audio, written, total, period_frames));
	ASSERT_LT(snd_pcm_avail(h.pcm), static_cast<snd_pcm_sframes_t>(period_frames)) << "the ring is not full";
	const auto held = static_cast<std::size_t>(peek.queued());
	ASSERT_GT(held, 4 * ring_frames) << "the reader's block is not in the FIFO beyond the ring";
	ASSERT_TRUE(reader.go_for(held));
	EXPECT_EQ(snd_pcm_wait(h.pcm, 0), 1) << "the reader emptied the FIFO, yet the application waits";
	EXPECT_EQ(snd_pcm_avail_update(h.pcm), static_cast<snd_pcm_sframes_t>(ring_frames));
	ASSERT_NO_FATAL_FAILURE(play_out(h, reader, audio, written));
}

INSTANTIATE_TEST_SUITE_P(Table, EmptiedFifo,
			 ::testing::Values(emptied_case{"the FIFO the plugin sizes", ""},
					   emptied_case{"a FIFO of 64 KiB the configuration sets", "fifo_size 65536"}),
			 [](const auto &info) { return name_of(info.param.what); });

// ---- Signals ----

void ignore_signal(int) {}

// A handler for the test's time only, whichever way the test ends.
struct signal_handler {
	signal_handler(int signo, void (*handler)(int)) : signo_(signo)
	{
		struct sigaction sa{};
		sa.sa_handler = handler;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0; // no SA_RESTART: blocking calls see EINTR
		installed = sigaction(signo, &sa, &saved_) == 0;
	}
	~signal_handler()
	{
		if (installed)
			sigaction(signo_, &saved_, nullptr);
	}
	signal_handler(const signal_handler &) = delete;
	signal_handler &operator=(const signal_handler &) = delete;
	bool installed = false;

private:
	int signo_;
	struct sigaction saved_{};
};

// A drain that signals keep interrupting (a handler without SA_RESTART, as
// many applications have for a timer or a child) still waits until the
// reader has read everything, and the interrupted calls are no errors.
TEST(Signals, DrainInterruptedEveryFiveMillisecondsStillWaitsForTheReader)
{
	const signal_handler handler(SIGUSR1, ignore_signal);
	ASSERT_TRUE(handler.installed);

	scratch_fifo fifo;
	// About 100 KB/s: the ring and the FIFO take a quarter of a second to play.
	fifo_reader reader(fifo.path, 1024, [](std::size_t) {
		std::this_thread::sleep_for(10ms);
		return true;
	});
	message_capture messages;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	const bytes audio = pattern(4 * 8000, 62);
	ASSERT_EQ(write_all(h.pcm, audio.data(), 8000), 0);

	std::atomic<bool> draining{true};
	on_thread drain([&] {
		const int err = snd_pcm_drain(h.pcm);
		draining = false;
		return err;
	});
	unstick guard{fifo.path, h.pcm, drain};
	int sent = 0;
	std::thread signaller([&] {
		while (draining) {
			pthread_kill(drain.thread, SIGUSR1);
			++sent;
			std::this_thread::sleep_for(5ms);
		}
	});
	const bool ended = wait_until([&] { return !draining.load(); }, 20s);
	signaller.join();
	ASSERT_TRUE(ended);
	EXPECT_GE(sent, 10) << "the drain was hardly interrupted: nothing tested";
	EXPECT_EQ(drain.result.get(), 0);
	EXPECT_LE(reader.time_reached(audio.size()), drain.ended()) << "the drain ended with "
								   << reader.data().size() << " of " << audio.size()
								   << " bytes read";
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
	for (const auto &line : messages.lines())
		EXPECT_EQ(line.rfind("Unable to query the fifo status", 0), std::string::npos) << line;
}
