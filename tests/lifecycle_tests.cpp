// SPDX-License-Identifier: LGPL-2.1-or-later
// A PCM's life through the real alsa-lib, with real FIFOs and readers: one
// PCM per FIFO, what a PCM that never starts leaves alone, waits that sleep,
// pause, drains that always end, the delay and the position against what the
// reader really read, the FIFO's size, how a stream ends, rewinds into the
// FIFO, frames split by a partial write, whole-byte formats and signals.
#include "tarnelo_test.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <type_traits>

using namespace tarnelo_test;
using namespace std::chrono_literals;

namespace {

long long ms_between(clk::time_point from, clk::time_point to)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Should a test stop early while its thread still waits on the PCM, let the
// thread end so that the test can: a reader comes, the timers ring, and at
// last the stream is dropped.
template <class T> struct unstick {
	const std::string &path;
	snd_pcm_t *const &pcm;
	T &waiting;
	~unstick()
	{
		if (!waiting.still_running(0ms))
			return;
		fifo_reader reader(path);
		fire_timers();
		if (waiting.done_within(2s))
			return;
		if (pcm != nullptr)
			(void)snd_pcm_drop(pcm);
		(void)waiting.done_within(20s);
	}
};

// Drains on a thread of its own for at most `limit`: a drain that never ends
// fails the test instead of hanging it, and is ended with a drop.
int drain_within(snd_pcm_t *pcm, std::chrono::milliseconds limit = 10s)
{
	on_thread drain([pcm] { return snd_pcm_drain(pcm); });
	if (drain.done_within(limit))
		return drain.result.get();
	ADD_FAILURE() << "the drain still waits after " << limit.count() << " ms";
	(void)snd_pcm_drop(pcm);
	fire_timers();
	(void)drain.done_within(10s);
	return -ETIMEDOUT;
}

// A blocked thread must be asleep: the CPU time it takes over about a second
// of waiting stays near zero. This detects spinning; it measures no speed.
constexpr double spin_limit_seconds = 0.05;

// S16_LE stereo 48 kHz with a 4096-frame ring in 1024-frame periods: 16 KiB
// of ring, 85 ms.
constexpr snd_pcm_uframes_t ring_frames = 4096;
constexpr snd_pcm_uframes_t period_frames = 1024;

int set_s16(snd_pcm_t *pcm)
{
	return set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, period_frames, ring_frames);
}

// Software parameters on top of the current ones; 0 leaves a value alone.
int set_sw(snd_pcm_t *pcm, snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t avail_min)
{
	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	int err = snd_pcm_sw_params_current(pcm, sw);
	if (err >= 0 && start_threshold != 0)
		err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start_threshold);
	if (err >= 0 && avail_min != 0)
		err = snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
	if (err >= 0)
		err = snd_pcm_sw_params(pcm, sw);
	return err < 0 ? err : 0;
}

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

int can_pause(snd_pcm_t *pcm)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	if (snd_pcm_hw_params_current(pcm, hw) < 0)
		return -1;
	return snd_pcm_hw_params_can_pause(hw);
}

bytes slice(const bytes &b, std::size_t from, std::size_t to)
{
	return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

bytes concat(const std::vector<bytes> &parts)
{
	bytes all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// What the FIFO holds once nothing moves any more (the writer waits for room).
int settled_queued(const fifo_peek &peek)
{
	int last = -1;
	for (int i = 0; i < 100; ++i) {
		const int now = peek.queued();
		if (now == last)
			return now;
		last = now;
		std::this_thread::sleep_for(50ms);
	}
	return -1;
}

// A reader the test can stop between two reads, so that the count of bytes
// read stays put while the test looks at the PCM, or let read a given number
// of bytes more (to stop inside a frame). It reads in the piece sizes given,
// cycling, and looks at the gate at least every few milliseconds whether or
// not bytes come.
class gated_reader {
public:
	explicit gated_reader(const std::string &path, std::vector<std::size_t> pieces = {65536}, bool held = false)
		: fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), hold_(held)
	{
		if (fd_ < 0)
			throw std::runtime_error("cannot open FIFO for reading");
		thread_ = std::thread([this, pieces = std::move(pieces)] { run(pieces); });
	}
	~gated_reader()
	{
		quit_ = true;
		thread_.join();
		close(fd_);
	}
	gated_reader(const gated_reader &) = delete;
	gated_reader &operator=(const gated_reader &) = delete;

	// Returns once no read is under way and none can begin.
	bool hold()
	{
		hold_ = true;
		return wait_until([&] { return parked_.load(); }, 5s);
	}
	void go()
	{
		budget_ = unlimited;
		hold_ = false;
	}
	// Reads at most n bytes more, as they come within a short while (or the
	// time given), then holds. False when fewer came.
	bool go_for(std::size_t n, std::chrono::milliseconds within = 200ms)
	{
		const std::size_t target = count() + n;
		budget_ = n;
		hold_ = false;
		const bool all = wait_until([&] { return count() >= target; }, within);
		return hold() && all;
	}
	std::size_t count() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return data_.size();
	}
	bytes data() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return data_;
	}
	bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) const
	{
		return wait_until([&] { return count() >= n || eof_; }, timeout) && count() >= n;
	}
	bool wait_eof(std::chrono::milliseconds timeout = 10s) const
	{
		return wait_until([&] { return eof_.load(); }, timeout);
	}

private:
	void run(const std::vector<std::size_t> &pieces)
	{
		std::vector<std::uint8_t> buf(*std::max_element(pieces.begin(), pieces.end()));
		std::size_t next = 0;
		while (!quit_) {
			if (hold_ || budget_ == 0) {
				parked_ = true;
				std::this_thread::sleep_for(200us);
				continue;
			}
			parked_ = false;
			pollfd pfd{fd_, POLLIN, 0};
			if (poll(&pfd, 1, 2) <= 0)
				continue;
			// Held since the poll began: no read now.
			if (hold_)
				continue;
			const ssize_t n = read(fd_, buf.data(), std::min(pieces[next % pieces.size()], budget_.load()));
			if (n == 0) {
				eof_ = true;
				break;
			}
			if (n < 0)
				continue;
			++next;
			if (budget_ != unlimited)
				budget_ -= static_cast<std::size_t>(n);
			std::lock_guard<std::mutex> guard(lock_);
			data_.insert(data_.end(), buf.begin(), buf.begin() + n);
		}
		parked_ = true;
	}

	static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
	int fd_;
	std::atomic<std::size_t> budget_{unlimited};
	std::atomic<bool> hold_;
	std::atomic<bool> parked_{false};
	std::atomic<bool> quit_{false};
	std::atomic<bool> eof_{false};
	mutable std::mutex lock_;
	bytes data_;
	std::thread thread_;
};

// A reader that opens the FIFO in blocking mode on a thread of its own, as a
// consumer that waits for a writer to come, then reads to end of file.
class blocked_reader {
public:
	explicit blocked_reader(const std::string &path) : path_(path)
	{
		thread_ = std::thread([this] {
			tid_ = static_cast<pid_t>(syscall(SYS_gettid));
			const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
			opened_ = true;
			if (fd < 0) {
				eof_ = true;
				return;
			}
			std::uint8_t buf[65536];
			for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
				if (n < 0) {
					if (errno == EINTR)
						continue;
					break;
				}
				std::lock_guard<std::mutex> guard(lock_);
				data_.insert(data_.end(), buf, buf + n);
			}
			eof_ = true;
			close(fd);
		});
	}
	~blocked_reader()
	{
		// A writer that comes and goes releases the open and ends the reads.
		if (!opened_) {
			const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
			if (fd >= 0)
				close(fd);
		}
		thread_.join();
	}
	blocked_reader(const blocked_reader &) = delete;
	blocked_reader &operator=(const blocked_reader &) = delete;

	// True once the thread sits in its open.
	bool wait_in_open() const
	{
		return wait_until(
			[&] {
				if (tid_ == 0)
					return false;
				std::ifstream in("/proc/self/task/" + std::to_string(tid_) + "/syscall");
				long nr = -1;
				in >> nr;
				return nr == SYS_openat || nr == SYS_open;
			},
			5s);
	}
	bool opened() const { return opened_; }
	bool wait_eof(std::chrono::milliseconds timeout = 10s) const
	{
		return wait_until([&] { return eof_.load(); }, timeout);
	}
	bytes data() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return data_;
	}

private:
	std::string path_;
	std::atomic<pid_t> tid_{0};
	std::atomic<bool> opened_{false};
	std::atomic<bool> eof_{false};
	mutable std::mutex lock_;
	bytes data_;
	std::thread thread_;
};

// One sample of silence per channel per frame, as alsa-lib defines it.
bytes silence(snd_pcm_format_t format, unsigned channels, std::size_t frames)
{
	const auto frame = static_cast<std::size_t>(snd_pcm_format_physical_width(format) / 8) * channels;
	bytes out(frame * frames);
	if (!out.empty())
		snd_pcm_format_set_silence(format, out.data(), static_cast<unsigned>(frames * channels));
	return out;
}

std::string name_of(const char *what)
{
	std::string name = what;
	std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
	return name;
}

} // namespace

// ---- One PCM per FIFO ----

// A second PCM on a FIFO in use is refused and leaves it alone: no
// descriptor stays open and no byte is read or written, while the first
// stream plays on through the attempt and reaches its reader whole. Once the
// first PCM is closed the FIFO is free again.
TEST(OnePcmPerFifo, SecondOpenIsBusyWhileTheFirstPlaysOn)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	gated_reader reader(fifo.path, {4096, 1001}, true);
	pcm_handle first;
	ASSERT_EQ(open_pcm(&first.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(first.pcm), 0);
	const bytes audio = pattern(4 * 100000, 31);
	on_thread player([&] {
		const int err = write_all(first.pcm, audio.data(), audio.size() / 4);
		return err < 0 ? err : snd_pcm_drain(first.pcm);
	});
	unstick guard{fifo.path, first.pcm, player};
	// The reader takes a third of the stream and stops (a reader told to stop
	// only once it has had that much may have had all of it by then), the
	// player fills the FIFO and waits for room: from then on only the second
	// PCM could change what the FIFO holds.
	ASSERT_TRUE(reader.go_for(audio.size() / 3, 20s));
	const int held = settled_queued(peek);
	ASSERT_GT(held, 0);
	ASSERT_TRUE(player.still_running(0ms)) << "the stream ended before the second open: nothing tested";
	{
		const int fds = open_fd_count();
		message_capture messages;
		snd_pcm_t *second = nullptr;
		EXPECT_EQ(open_pcm(&second, pcm_config("test", fifo_key(fifo.path))), -EBUSY);
		EXPECT_EQ(second, nullptr);
		EXPECT_EQ(messages.lines(), std::vector<std::string>{"Output fifo " + fifo.path + " is already in use"})
			<< messages.joined();
		EXPECT_EQ(open_fd_count(), fds);
		EXPECT_EQ(peek.queued(), held) << "the refused PCM read or wrote in the FIFO";
		if (second != nullptr)
			snd_pcm_close(second);
	}
	reader.go();
	ASSERT_TRUE(player.done_within(20s));
	EXPECT_EQ(player.result.get(), 0);
	first.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));

	snd_pcm_t *next = nullptr;
	EXPECT_EQ(open_pcm(&next, pcm_config("test", fifo_key(fifo.path))), 0) << "the FIFO stays busy after a close";
	if (next != nullptr)
		snd_pcm_close(next);
}

// A child forked while the PCM plays shares the parent's open file, and with
// it the lock: the child's exit neither ends the parent's stream (no end of
// file, nothing lost) nor frees the FIFO for another PCM.
TEST(OnePcmPerFifo, ForkedChildLeavesTheParentsStreamAndLock)
{
	scratch_fifo fifo;
	fifo_reader reader(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes audio = pattern(4 * 20000, 32);
	ASSERT_EQ(write_all(h.pcm, audio.data(), 10000), 0);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	{
		message_capture quiet;
		snd_pcm_t *other = nullptr;
		EXPECT_EQ(open_pcm(&other, pcm_config("test", fifo_key(fifo.path))), -EBUSY)
			<< "the child's exit freed the parent's FIFO";
		if (other != nullptr)
			snd_pcm_close(other);
	}
	ASSERT_EQ(write_all(h.pcm, audio.data() + 4 * 10000, 10000), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	EXPECT_FALSE(reader.at_eof()) << "end of file before the parent closed";
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
	snd_pcm_t *next = nullptr;
	EXPECT_EQ(open_pcm(&next, pcm_config("test", fifo_key(fifo.path))), 0);
	if (next != nullptr)
		snd_pcm_close(next);
}

// ---- A PCM that never starts ----

struct idle_case {
	const char *what;
	int mode;
	std::function<void(snd_pcm_t *)> steps;
};

// A consumer blocked in open(O_RDONLY) waits for a writer. Probing a PCM
// (as PortAudio does at start-up, three times per device) must not show it
// one: no writer comes, so no end of file and no bytes. A stream that does
// start later reaches it whole.
TEST(NeverStarted, BlockedReaderStaysBlockedThenGetsTheRealStream)
{
	const idle_case cases[] = {
		{"opened and closed", 0, [](snd_pcm_t *) {}},
		{"given hardware parameters", 0, [](snd_pcm_t *pcm) { EXPECT_EQ(set_s16(pcm), 0); }},
		{"prepared and dropped", 0,
		 [](snd_pcm_t *pcm) {
			 EXPECT_EQ(set_s16(pcm), 0);
			 EXPECT_EQ(snd_pcm_prepare(pcm), 0);
			 EXPECT_EQ(snd_pcm_drop(pcm), 0);
		 }},
		{"parameters twice, prepared, dropped", 0,
		 [](snd_pcm_t *pcm) {
			 EXPECT_EQ(set_s16(pcm), 0);
			 EXPECT_EQ(set_hw(pcm, SND_PCM_FORMAT_S24_3LE, 1), 0);
			 EXPECT_EQ(snd_pcm_prepare(pcm), 0);
			 EXPECT_EQ(snd_pcm_drop(pcm), 0);
		 }},
		{"non-blocking, asked for its state and waited on", SND_PCM_NONBLOCK,
		 [](snd_pcm_t *pcm) {
			 EXPECT_EQ(set_s16(pcm), 0);
			 EXPECT_GE(snd_pcm_avail(pcm), 0);
			 snd_pcm_sframes_t delay = 0;
			 (void)snd_pcm_delay(pcm, &delay);
			 pollfd pfd{};
			 EXPECT_EQ(snd_pcm_poll_descriptors(pcm, &pfd, 1), 1);
			 EXPECT_GE(snd_pcm_wait(pcm, 10), 0);
			 EXPECT_EQ(snd_pcm_drop(pcm), 0);
		 }},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		blocked_reader listener(fifo.path);
		ASSERT_TRUE(listener.wait_in_open()) << c.what;
		{
			snd_pcm_t *pcm = nullptr;
			ASSERT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK, c.mode),
				  0);
			c.steps(pcm);
			snd_pcm_close(pcm);
		}
		std::this_thread::sleep_for(20ms);
		EXPECT_FALSE(listener.opened()) << c.what << ": a writer came and went, the reader saw end of file";
		if (listener.opened())
			continue;

		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_s16(h.pcm), 0);
		const bytes audio = pattern(4 * 3000, 33);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 3000), 0);
		EXPECT_EQ(drain_within(h.pcm), 0);
		h.close();
		ASSERT_TRUE(listener.wait_eof()) << c.what;
		EXPECT_TRUE(same_bytes(listener.data(), audio)) << c.what;
	}
}

// The write end is opened at the first start through the read end, not
// through the path: a path unlinked and replaced by a regular file after the
// open does not divert the stream.
TEST(NeverStarted, PathReplacedBeforeTheStartStillPlaysIntoTheFifo)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	fifo_reader reader(fifo.path); // the original FIFO, held open
	ASSERT_EQ(unlink(fifo.path.c_str()), 0);
	{
		std::ofstream replacement(fifo.path, std::ios::binary);
		ASSERT_TRUE(replacement.good());
	}
	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes audio = pattern(4 * 20000, 34);
	ASSERT_EQ(write_all(h.pcm, audio.data(), 20000), 0);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
	struct stat st{};
	ASSERT_EQ(stat(fifo.path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_size, 0) << "the stream went into the file that took the FIFO's name";
}

// ---- Waits sleep ----

// A one-second snd_pcm_wait on a thread of its own: it must sleep, and
// return `expected` once its time is up. A wait that does not end is ended
// with a drop so that the test can report it.
void expect_wait_sleeps(snd_pcm_t *pcm, int expected, const std::string &what)
{
	const auto began = clk::now();
	on_thread waiter([pcm] { return snd_pcm_wait(pcm, 1000); });
	EXPECT_TRUE(waiter.still_running(900ms)) << what << ": the wait returned early";
	if (waiter.still_running(0ms))
		EXPECT_LT(waiter.cpu(), spin_limit_seconds) << what << ": the waiting thread spins";
	const bool ended = waiter.done_within(2s);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + c.keys)), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

// A FIFO smaller than the ring fills, and the blocking write that waits for
// room sleeps until a reader comes, then takes everything.
TEST(Waits, BlockingWriteSleepsOnAFullSmallFifo)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 4096")), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 4096")), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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

// A stop while paused, however long the pause lasted: a card plays nothing
// while paused, so with clear_on_drop nothing is left, and without it
// everything handed over goes in.
TEST(Pause, DropWhilePausedClearsOrKeepsAsConfigured)
{
	for (const bool clear : {true, false}) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536 clear_on_drop \"" +
								      (clear ? "true" : "false") + "\"")),
			  0);
		ASSERT_EQ(set_s16(h.pcm), 0);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + c.fifo_size)), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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

// ---- A reader at the stream's rate ----

struct paced_case {
	const char *what;
	snd_pcm_uframes_t period;
	snd_pcm_uframes_t buffer;
};

void PrintTo(const paced_case &c, std::ostream *os)
{
	*os << c.what;
}

class PacedReader : public ::testing::TestWithParam<paced_case> {};

// A reader that takes 20 ms of audio every 20 ms, as a streaming server does,
// from a blocking writer: the writer's waits follow the reader's pace (by the
// reader's room or by the timer once the pace is known), and the FIFO never
// runs dry under the reader, so every read between the first byte and the
// last gets all it asks for, and all of it arrives in order.
TEST_P(PacedReader, NeverFindsTheFifoEmpty)
{
	const paced_case &c = GetParam();
	constexpr std::size_t frame = 4;
	constexpr std::size_t tick = 48000 / 50 * frame;
	const std::size_t total = 3 * 48000 * frame;
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer), 0);
	const bytes audio = pattern(total, 61);
	bytes got;
	int short_reads = 0;
	std::thread reader([&] {
		const int fd = open(fifo.path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return;
		auto next = std::chrono::steady_clock::now();
		bytes buf(tick);
		for (;;) {
			const ssize_t n = read(fd, buf.data(), buf.size());
			if (n <= 0)
				break;
			if (!got.empty() && static_cast<std::size_t>(n) < tick && got.size() + static_cast<std::size_t>(n) < total)
				++short_reads;
			if (got.empty())
				next = std::chrono::steady_clock::now();
			got.insert(got.end(), buf.begin(), buf.begin() + n);
			next += 20ms;
			std::this_thread::sleep_until(next);
		}
		close(fd);
	});
	const int played = write_all(h.pcm, audio.data(), total / frame);
	const int drained = played == 0 ? drain_within(h.pcm) : played;
	h.close();
	reader.join();
	ASSERT_EQ(played, 0);
	EXPECT_EQ(drained, 0);
	EXPECT_EQ(short_reads, 0) << "the reader found the FIFO empty in the middle of the stream";
	EXPECT_TRUE(same_bytes(got, audio));
}

INSTANTIATE_TEST_SUITE_P(
	Table, PacedReader,
	::testing::Values(paced_case{"aplay's default ring, larger than the fifo", 6000, 24000},
			  paced_case{"ring of four pages, as large as the fifo", 1024, 4096},
			  paced_case{"periods of eight pages", 8192, 32768},
			  paced_case{"periods of a page and a half, ring of six", 1536, 6144}),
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
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) +
								  (how == ending::drop_kept ? "clear_on_drop \"false\"" : ""))),
			  0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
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
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + fifo_size), "test",
				   SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK),
			  0);
		ASSERT_EQ(set_s16(h.pcm), 0);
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
		EXPECT_EQ(drain_within(h.pcm), 0);
		h.close();
		ASSERT_TRUE(reader.wait_eof());
		EXPECT_TRUE(same_bytes(reader.data(), slice(audio, 0, 4 * ring_frames))) << fifo_size;
	}
}

// ---- The FIFO's size ----

// A configured size is set at open, as the reader sees it, rounded up by the
// kernel to a power of two pages. Each FIFO starts at another size, so that
// every row shows the key at work.
TEST(FifoSize, ConfiguredSizeAsTheReaderSeesIt)
{
	struct size_case {
		const char *key;
		int expected;
	};
	for (const size_case c : {size_case{"4096", 4096}, size_case{"5000", 8192}, size_case{"65536", 65536},
				  size_case{"1048576", 1048576}}) {
		if (c.expected > 1048576 / 2 && geteuid() != 0)
			continue; // above pipe-max-size only a privileged process may go
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		ASSERT_EQ(fcntl(peek.fd, F_SETPIPE_SZ, 16384), 16384);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + c.key)), 0) << c.key;
		EXPECT_EQ(peek.capacity(), c.expected) << c.key;
		ASSERT_EQ(set_s16(h.pcm), 0);
		const bytes audio = pattern(4 * 16, 47);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 16), 0);
		EXPECT_EQ(peek.capacity(), c.expected) << c.key << ": a configured size changed at the start";
	}
}

TEST(FifoSize, RefusedValues)
{
	scratch_fifo fifo;
	for (const char *value : {"-1", "100", "4095"}) {
		const int fds = open_fd_count();
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		EXPECT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + value)), -EINVAL) << value;
		EXPECT_EQ(pcm, nullptr);
		EXPECT_EQ(messages.lines(), std::vector<std::string>{"fifo_size must be 0 or >= 4096"}) << value;
		EXPECT_EQ(open_fd_count(), fds) << value;
	}
}

// The kernel refuses to shrink a FIFO below what it holds: the open fails,
// leaves nothing open and the bytes in place, and a size that holds them is
// fine.
TEST(FifoSize, SmallerThanWhatTheFifoHoldsIsBusy)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	const int writer = open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	const bytes held = pattern(20000, 48);
	ASSERT_EQ(write(writer, held.data(), held.size()), static_cast<ssize_t>(held.size()));
	{
		const int fds = open_fd_count();
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		EXPECT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 4096")), -EBUSY);
		EXPECT_EQ(pcm, nullptr);
		EXPECT_EQ(messages.lines(),
			  std::vector<std::string>{"Failed to set the size of fifo " + fifo.path + " to 4096 bytes"})
			<< messages.joined();
		EXPECT_EQ(open_fd_count(), fds);
		EXPECT_EQ(peek.queued(), 20000);
	}
	{
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 32768")), 0)
			<< "the failed open kept the FIFO busy";
		EXPECT_EQ(peek.capacity(), 32768);
	}
	EXPECT_TRUE(same_bytes(peek.read_all(), held));
	close(writer);
}

// Without a configured size, each start gives the FIFO the smallest power of
// two pages that holds the whole ring and a page (the one the reader is in),
// never below two pages; avail_min does not change it.
TEST(FifoSize, ChosenPerStreamFromTheRing)
{
	struct chosen_case {
		const char *what;
		snd_pcm_format_t format;
		unsigned channels;
		snd_pcm_uframes_t period;
		snd_pcm_uframes_t buffer;
		snd_pcm_uframes_t avail_min; // 0: a period
		int expected;
	};
	const chosen_case cases[] = {
		{"16 KiB ring, 4 KiB periods", SND_PCM_FORMAT_FLOAT64_LE, 16, 32, 128, 0, 32768},
		{"S16 stereo, 4096 frames, avail_min 1024", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 0, 32768},
		{"avail_min three quarters of the ring", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 3072, 32768},
		{"avail_min beyond the ring", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 40960, 32768},
		{"a ring just above a power of two pages", SND_PCM_FORMAT_S16_LE, 2, 1000, 5000, 0, 32768},
		{"256 KiB ring, 64 KiB periods", SND_PCM_FORMAT_S16_LE, 2, 16384, 65536, 0, 524288},
		{"largest ring, smallest periods", SND_PCM_FORMAT_S16_LE, 2, 128, 131072, 0, 1048576},
		{"smallest ring: two pages, never fewer", SND_PCM_FORMAT_S16_LE, 2, 128, 256, 0, 8192},
		{"6-byte frames", SND_PCM_FORMAT_S24_3LE, 2, 2000, 8000, 0, 65536},
		{"aplay's ring, not a power of two pages", SND_PCM_FORMAT_S16_LE, 2, 6000, 24000, 0, 131072},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path)), "test", SND_PCM_STREAM_PLAYBACK,
				   SND_PCM_NONBLOCK),
			  0);
		ASSERT_EQ(set_hw(h.pcm, c.format, c.channels, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, c.period, c.buffer), 0)
			<< c.what;
		ASSERT_EQ(set_sw(h.pcm, 0, c.avail_min), 0) << c.what;
		const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(h.pcm, 1));
		const bytes audio = pattern(frame * 16, 49);
		ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 16), 16) << c.what;
		ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING);
		EXPECT_EQ(peek.capacity(), c.expected) << c.what;
	}
}

// A drain that waits for a slow reader shrinks the FIFO to what it holds, so
// that the reader's last read ends it; the stream arrives whole and the FIFO
// has its size again once the drain returns, configured or chosen.
TEST(FifoSize, DrainGivesTheSizeBack)
{
	for (const int configured : {0, 65536}) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + std::to_string(configured))),
			  0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
		const bytes audio = pattern(4 * 12000, 62);
		fifo_reader reader(fifo.path, 1001, [](std::size_t) {
			std::this_thread::sleep_for(2ms);
			return true;
		});
		ASSERT_EQ(write_all(h.pcm, audio.data(), 12000), 0);
		const int size = peek.capacity();
		EXPECT_EQ(size, configured != 0 ? configured : 32768);
		ASSERT_EQ(drain_within(h.pcm), 0);
		EXPECT_EQ(peek.capacity(), size) << "configured " << configured;
		h.close();
		EXPECT_EQ(peek.capacity(), size) << "configured " << configured;
		ASSERT_TRUE(reader.wait_eof());
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << "configured " << configured;
	}
}

// One handle, three streams of different rings: each start chooses anew,
// larger or smaller, and the streams arrive whole.
TEST(FifoSize, ChosenAgainAtEachStartOfOneHandle)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	fifo_reader reader(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	struct ring {
		snd_pcm_uframes_t period, buffer;
		int expected;
	};
	std::vector<bytes> streams;
	std::uint32_t seed = 50;
	for (const ring r : {ring{16384, 65536, 524288}, ring{1024, 4096, 32768}, ring{4096, 16384, 131072}}) {
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, r.period, r.buffer), 0);
		streams.push_back(pattern(4 * 5000, seed++));
		ASSERT_EQ(write_all(h.pcm, streams.back().data(), 5000), 0);
		EXPECT_EQ(peek.capacity(), r.expected) << "ring of " << r.buffer << " frames";
		ASSERT_EQ(drain_within(h.pcm), 0);
	}
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), concat(streams)));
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes audio = pattern(4 * ring_frames, 51);
	ASSERT_EQ(write_all(h.pcm, audio.data(), ring_frames), 0);
	ASSERT_GT(peek.queued(), 0);
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	EXPECT_LE(peek.queued(), 4 * 480) << "more than a card plays in 10 ms stayed";
}

// A drop from another thread while a blocking write waits for room in a
// FIFO nobody reads: a card would have played all of it in the 200 ms the
// write waited, so the FIFO keeps it; the drop ends the write at once.
TEST(Endings, DropWhileAWriteWaitsForRoomKeepsWhatACardPlayed)
{
	scratch_fifo fifo;
	fifo_peek stalled(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 8192")), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes audio = pattern(4 * 3 * ring_frames, 52);
	on_thread writer([&] { return snd_pcm_writei(h.pcm, audio.data(), 3 * ring_frames); });
	unstick guard{fifo.path, h.pcm, writer};
	ASSERT_TRUE(wait_until([&] { return stalled.queued() == 8192; }));
	ASSERT_TRUE(writer.still_running(200ms)) << "the write ended with nobody reading";
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	ASSERT_TRUE(writer.done_within(2s)) << "the drop did not end the write";
	EXPECT_TRUE(same_bytes(stalled.read_all(), slice(audio, 0, 8192)));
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
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_s16(h.pcm), 0);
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

// A stop that interrupts a stream (a seek, a stop button, a skip) after the
// application was idle for a while, with a reader at the stream's rate: the
// call returns at once whatever the reader does, and only what a card would
// have played by then and the reader had not read yet (its lag, a block)
// reaches the reader afterwards, however long the ring and whatever the
// FIFO's size. clear_on_drop "false" delivers everything handed over, and
// still does not wait.
TEST(Endings, InterruptingStopTakesBackWhatACardWouldNotHavePlayed)
{
	struct stop_case {
		const char *what;
		double idle_periods;
		bool close; // else a drop
		const char *keys;
		bool clear;
	};
	const stop_case cases[] = {
		{"drop at once", 0, false, "", true},
		{"drop after 1.5 periods", 1.5, false, "", true},
		{"drop after 3 periods", 3, false, "", true},
		{"close after 3 periods", 3, true, "", true},
		{"drop after 1.5 periods, a fifo smaller than the ring", 1.5, false, "fifo_size 16384", true},
		{"drop after 1.5 periods, clear_on_drop false", 1.5, false, "clear_on_drop \"false\"", false},
	};
	// aplay's ring: 24000 frames in periods of 6000, 500 ms; one second of
	// audio, so that the ring is full when the writing ends.
	constexpr snd_pcm_uframes_t period = 6000, buffer = 24000, total = 48000;
	constexpr std::size_t block = 1920; // 10 ms
	for (const auto &c : cases) {
		scratch_fifo fifo;
		std::atomic<bool> stopped{false};
		std::atomic<std::size_t> at_stop{0};
		fifo_reader reader(fifo.path, block, [&](std::size_t n) {
			if (stopped.load() && at_stop.load() == 0)
				at_stop = n + 1; // what it had read once the stop returned
			std::this_thread::sleep_for(10ms);
			return true;
		});
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + c.keys)), 0) << c.what;
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, period, buffer), 0);
		const bytes audio = pattern(4 * total, 55);
		ASSERT_EQ(write_all(h.pcm, audio.data(), total), 0) << c.what;
		std::this_thread::sleep_for(std::chrono::microseconds(
			static_cast<long long>(c.idle_periods * static_cast<double>(period) * 1e6 / 48000)));
		const auto stop = clk::now();
		if (c.close)
			h.close();
		else
			ASSERT_EQ(snd_pcm_drop(h.pcm), 0) << c.what;
		const long long took = ms_between(stop, clk::now());
		stopped = true;
		EXPECT_LT(took, 20) << c.what << ": the stop waited";
		if (!c.close)
			h.close();
		ASSERT_TRUE(reader.wait_eof(10s)) << c.what;
		const std::size_t got = reader.data().size();
		ASSERT_TRUE(same_bytes(reader.data(), slice(audio, 0, got))) << c.what;
		if (!c.clear) {
			EXPECT_EQ(got, audio.size()) << c.what << ": clear_on_drop \"false\" lost frames";
			continue;
		}
		// What a card would have played: all but the ring's worth at the end
		// of the writing, and then the idle time. The reader lags it by its
		// block and its scheduling: up to 60 ms more.
		const double idle_frames = c.idle_periods * static_cast<double>(period);
		const auto card_frames = static_cast<std::size_t>(static_cast<double>(total - buffer) + idle_frames);
		EXPECT_LE(got, 4 * (card_frames + 2880)) << c.what << ": stale audio reached the reader";
		EXPECT_GE(got + 4 * 2880, 4 * card_frames) << c.what << ": frames a card would have played were taken back";
		EXPECT_GT(at_stop.load(), 0U) << c.what;
	}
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
	EXPECT_EQ(rewindable, static_cast<snd_pcm_sframes_t>(written - c.read_before / frame))
		<< "the position is the whole frames read";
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
		ASSERT_EQ(can, static_cast<snd_pcm_sframes_t>(c.sync_first ? frames - 1000 : frames)) << c.what;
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
	ASSERT_EQ(snd_pcm_avail(h.pcm), 16384 - 6192); // the plugin has seen the reader there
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
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
		ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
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
		const int fd = open(fifo.path.c_str(), O_RDONLY | O_CLOEXEC);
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
		// A drop right after a write leaves nothing stale.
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "lead_in_frames 2000")), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 1024, 4096), 0);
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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 65536 clear_on_drop \"false\"")), 0);
	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED, 2048, 8192), 0);
	const bytes old = pattern(6 * 1100, 58);
	split_stream s{h.pcm, peek, old, {}};
	split_a_frame(s, 100, 1000);
	if (HasFatalFailure())
		return;
	ASSERT_EQ(snd_pcm_drop(h.pcm), 0);
	EXPECT_EQ(peek.queued(), 4096) << "clear_on_drop \"false\" emptied the FIFO";

	ASSERT_EQ(set_s16(h.pcm), 0);
	const bytes fresh = pattern(4 * 3000, 59);
	ASSERT_EQ(write_all(h.pcm, fresh.data(), 3000), 0);
	fifo_reader reader(fifo.path, 1001);
	EXPECT_EQ(drain_within(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	// 4096 bytes end 4 bytes into a frame: 2 more complete it.
	EXPECT_TRUE(same_bytes(reader.data(), concat({slice(old, 600, 600 + 4098), fresh})));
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
	};
	const inside_case cases[] = {
		{"inside a lead-in frame", "lead_in_frames 1000", 1001, 1},
		{"inside a stream frame", "", 1003, 5},
		{"inside the split frame, the fifo empty", "", 0, 2},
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
		ASSERT_EQ(snd_pcm_drop(h.pcm), 0) << c.what;
		EXPECT_EQ(peek.queued(), static_cast<int>(c.rest)) << c.what;
		h.close();
		EXPECT_EQ(peek.queued(), static_cast<int>(c.rest)) << c.what << ": after the close";
	}
}

// ---- Formats and integer keys ----

TEST(Formats, NotWholeBytesAreRefusedAtOpen)
{
	scratch_fifo fifo;
	for (const char *name : {"IMA_ADPCM", "G723_24", "G723_40", "GSM", "MPEG", "SPECIAL"}) {
		const int fds = open_fd_count();
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		EXPECT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "format_1 \"" + name + "\"")), -EINVAL)
			<< name;
		EXPECT_EQ(pcm, nullptr);
		EXPECT_EQ(messages.lines(),
			  std::vector<std::string>{std::string("The value ") + name + " for key format_1 is not a valid format"})
			<< name;
		EXPECT_EQ(open_fd_count(), fds);
	}
}

TEST(Formats, WholeByteFormatsPlayByteExact)
{
	for (const snd_pcm_format_t format : {SND_PCM_FORMAT_MU_LAW, SND_PCM_FORMAT_A_LAW,
					      SND_PCM_FORMAT_IEC958_SUBFRAME_LE, SND_PCM_FORMAT_DSD_U8}) {
		const char *name = snd_pcm_format_name(format);
		scratch_fifo fifo;
		fifo_reader reader(fifo.path, 1001);
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "format_1 \"" + name + "\"")), 0) << name;
		ASSERT_EQ(set_hw(h.pcm, format, 2, 48000), 0) << name;
		const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(h.pcm, 1));
		const bytes audio = pattern(frame * 10007, 60);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 10007), 0) << name;
		EXPECT_EQ(drain_within(h.pcm), 0) << name;
		h.close();
		ASSERT_TRUE(reader.wait_eof()) << name;
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << name;
	}
}

// Whether alsa-lib's parser keeps 2^32 as a 64-bit integer. One built for
// an ABI whose long has 32 bits (i386) stores every number as a long, cut
// to its low 32 bits: 4294967296 becomes 0 before any plugin sees it.
bool parser_keeps_64_bit_integers()
{
	const std::string text = "n 4294967296\n";
	snd_config_t *top = nullptr;
	snd_input_t *in = nullptr;
	bool kept = false;
	if (snd_config_top(&top) < 0)
		return false;
	if (snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())) == 0) {
		snd_config_t *n = nullptr;
		long long value = 0;
		kept = snd_config_load(top, in) == 0 && snd_config_search(top, "n", &n) == 0 &&
		       snd_config_get_integer64(n, &value) == 0 && value == 4294967296LL;
		snd_input_close(in);
	}
	snd_config_delete(top);
	return kept;
}

// Numbers beyond 32 bits are stored by alsa-lib as 64-bit integers: they are
// numbers all the same, range-checked or clamped, never a type error. 2^32
// would read as 0 if it were cut to 32 bits.
TEST(IntegerKeys, SixtyFourBitValues)
{
	if (!parser_keeps_64_bit_integers())
		GTEST_SKIP() << "this alsa-lib cuts numbers in configuration text to 32 bits: none beyond reaches the plugin";
	struct debug_case {
		const char *value;
		bool traces;
	};
	for (const debug_case c : {debug_case{"99999999999", true}, debug_case{"4294967296", true},
				   debug_case{"-99999999999", false}}) {
		scratch_fifo fifo;
		fifo_reader reader(fifo.path);
		message_capture messages;
		pcm_handle h;
		ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "debug " + c.value)), 0) << c.value;
		ASSERT_EQ(set_s16(h.pcm), 0);
		const bytes audio = pattern(4 * 2000, 61);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 2000), 0);
		EXPECT_EQ(drain_within(h.pcm), 0);
		h.close();
		EXPECT_EQ(messages.contains("PCM test start called. PCM state is PREPARED"), c.traces) << "debug " << c.value;
		EXPECT_EQ(messages.contains("PCM pointer called. State is DRAINING"), c.traces) << "debug " << c.value;
		if (!c.traces)
			EXPECT_EQ(messages.lines().size(), 0u) << messages.joined();
	}
	scratch_fifo fifo;
	for (const char *value : {"4294967296", "-4294967296", "99999999999"}) {
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		EXPECT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "lead_in_frames " + value)), -EINVAL)
			<< value;
		EXPECT_EQ(messages.lines(), std::vector<std::string>{"Lead in frames must be >= 0 and <= 16384"}) << value;
	}
	// Range-checked on the full value: 2^32 + 4096 is not 4096, 2^33 not 0.
	for (const char *value : {"4294971392", "8589934592"}) {
		message_capture messages;
		snd_pcm_t *pcm = nullptr;
		EXPECT_EQ(open_pcm(&pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size " + value)), -EINVAL) << value;
		EXPECT_EQ(messages.lines(), std::vector<std::string>{"Failed to set the size of fifo " + fifo.path + " to " +
								      value + " bytes"})
			<< value;
	}
}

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
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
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
