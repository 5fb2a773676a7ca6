// SPDX-License-Identifier: LGPL-2.1-or-later
// The FIFO a PCM plays into: one PCM per FIFO, what a PCM that never starts
// leaves alone, the FIFO's size (configured, refused, chosen from the ring,
// given back after a drain), whole-byte formats and integer keys beyond 32
// bits.
#include "common.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo_test;
using namespace std::chrono_literals;
using namespace lifecycle;

namespace {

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
#ifdef SYS_open
				if (nr == SYS_open)
					return true;
#endif
				return nr == SYS_openat; // the only open of arm64 and newer ports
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
	ASSERT_TRUE(open_s16(first, fifo));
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
// it the lock: the child's exit, or its stop and close of the PCM, neither
// touches the parent's stream (nothing taken out of the FIFO, no end of
// file, nothing lost) nor frees the FIFO for another PCM.
TEST(OnePcmPerFifo, ForkedChildLeavesTheParentsStreamAndLock)
{
	struct child_case {
		const char *what;
		void (*child)(snd_pcm_t *pcm);
	};
	const child_case cases[] = {
		{"the child exits", [](snd_pcm_t *) {}},
		{"the child closes the PCM", [](snd_pcm_t *pcm) { (void)snd_pcm_close(pcm); }},
		{"the child drops, frees and closes the PCM",
		 [](snd_pcm_t *pcm) {
			 (void)snd_pcm_drop(pcm);
			 (void)snd_pcm_hw_free(pcm);
			 (void)snd_pcm_close(pcm);
		 }},
	};
	for (const auto &c : cases) {
		scratch_fifo fifo;
		fifo_peek peek(fifo.path);
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo)) << c.what;
		// Nobody reads yet: the ring's worth goes into the FIFO.
		const bytes audio = pattern(4 * 20000, 32);
		ASSERT_EQ(write_all(h.pcm, audio.data(), ring_frames), 0) << c.what;
		const int queued = peek.queued();
		ASSERT_GT(queued, 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			c.child(h.pcm);
			_exit(0);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(peek.queued(), queued) << c.what << ": the child took frames out of the parent's FIFO";
		{
			message_capture quiet;
			snd_pcm_t *other = nullptr;
			EXPECT_EQ(open_pcm(&other, pcm_config("test", fifo_key(fifo.path))), -EBUSY)
				<< c.what << ": the child freed the parent's FIFO";
			if (other != nullptr)
				snd_pcm_close(other);
		}
		fifo_reader reader(fifo.path);
		ASSERT_EQ(write_all(h.pcm, audio.data() + 4 * ring_frames, 20000 - ring_frames), 0) << c.what;
		EXPECT_EQ(drain_within(h.pcm), 0) << c.what;
		EXPECT_FALSE(reader.at_eof()) << c.what << ": end of file before the parent closed";
		h.close();
		ASSERT_TRUE(reader.wait_eof()) << c.what;
		EXPECT_TRUE(same_bytes(reader.data(), audio)) << c.what;
		snd_pcm_t *next = nullptr;
		EXPECT_EQ(open_pcm(&next, pcm_config("test", fifo_key(fifo.path))), 0) << c.what;
		if (next != nullptr)
			snd_pcm_close(next);
	}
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
		ASSERT_TRUE(open_s16(h, fifo));
		const bytes audio = pattern(4 * 3000, 33);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 3000), 0);
		ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, listener, audio, c.what));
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
	ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, reader, audio));
	struct stat st{};
	ASSERT_EQ(stat(fifo.path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_size, 0) << "the stream went into the file that took the FIFO's name";
}

// ---- The FIFO going away under a stream ----

// The FIFO removed, moved away or replaced at its path while the stream plays,
// and its reader gone with it: the PCM is disconnected as a card that was
// unplugged, so that a write, a wait and a drain all end, within 2 s, and
// the plugin says so once. Nothing reaches a FIFO that took the path.
enum class change : std::uint8_t { removed, moved_away, replaced };
enum class call : std::uint8_t { blocking_write, nonblocking_writes, wait, drain };
struct gone_case {
	const char *what;
	change how;
	call by;
};

void PrintTo(const gone_case &c, std::ostream *os)
{
	*os << c.what;
}

class FifoGone : public ::testing::TestWithParam<gone_case> {};

TEST_P(FifoGone, DisconnectsThePcmWithinTwoSecondsAndSaysSoOnce)
{
	const gone_case &c = GetParam();
	scratch_fifo fifo;
	message_capture messages;
	pcm_handle h;
	const bool nonblocking = c.by == call::nonblocking_writes || c.by == call::wait;
	ASSERT_TRUE(open_s16(h, fifo, "", nonblocking ? SND_PCM_NONBLOCK : 0));
	const bytes audio = pattern(4 * 48000 * 5, 61);
	{
		fifo_reader first(fifo.path);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 2400), 0);
		ASSERT_TRUE(first.wait_for(4 * 2400, 5s));
		(void)first.stop();
	}
	std::unique_ptr<fifo_reader> newcomer;
	if (c.how == change::moved_away)
		ASSERT_EQ(rename(fifo.path.c_str(), (fifo.dir + "/elsewhere").c_str()), 0);
	else
		ASSERT_EQ(unlink(fifo.path.c_str()), 0);
	if (c.how == change::replaced) {
		ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
		newcomer = std::make_unique<fifo_reader>(fifo.path);
	}
	const auto changed = clk::now();
	on_thread app([&]() -> int {
		switch (c.by) {
		case call::blocking_write:
			// What went in before the end comes back first, the error next.
			for (std::size_t at = 2400; at < 48000 * 5;) {
				const snd_pcm_sframes_t n = snd_pcm_writei(h.pcm, audio.data() + 4 * at, 48000 * 5 - at);
				if (n < 0)
					return static_cast<int>(n);
				at += static_cast<std::size_t>(n);
			}
			return 0;
		case call::nonblocking_writes:
			for (std::size_t at = 2400; clk::now() - changed < 5s;) {
				const snd_pcm_sframes_t n = snd_pcm_writei(h.pcm, audio.data() + 4 * at, 960);
				if (n > 0)
					at += static_cast<std::size_t>(n);
				else if (n != -EAGAIN)
					return static_cast<int>(n);
				std::this_thread::sleep_for(10ms);
			}
			return 0;
		case call::wait:
			// The ring full first, then a wait for room as long as it takes.
			for (std::size_t at = 2400; snd_pcm_writei(h.pcm, audio.data() + 4 * at, 960) > 0; at += 960) {
			}
			return snd_pcm_wait(h.pcm, -1) < 0 ? snd_pcm_wait(h.pcm, -1) : 1;
		case call::drain:
			(void)snd_pcm_writei(h.pcm, audio.data() + 4 * 2400, ring_frames);
			return snd_pcm_drain(h.pcm);
		}
		return 1;
	});
	if (!app.done_within(4s)) {
		// A write or wait that does not end fails the test, and the drop
		// lets its thread end.
		(void)snd_pcm_drop(h.pcm);
		fire_timers();
		ASSERT_TRUE(app.done_within(10s));
		FAIL() << c.what << ": still waiting after 4 s";
	}
	const int result = app.result.get();
	EXPECT_LE(ms_between(changed, app.ended()), 2000) << c.what;
	if (c.by == call::drain) {
		// alsa-lib's drain of an external plugin stops the stream and
		// returns 0 whatever ends it; the next prepare says what happened.
		EXPECT_EQ(result, 0) << c.what;
		EXPECT_EQ(snd_pcm_prepare(h.pcm), -ENODEV) << c.what;
	} else {
		EXPECT_EQ(result, -ENODEV) << c.what;
		EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_DISCONNECTED) << c.what;
		EXPECT_EQ(snd_pcm_writei(h.pcm, audio.data(), 960), -ENODEV) << c.what;
		EXPECT_EQ(snd_pcm_prepare(h.pcm), -ENODEV) << c.what;
	}
	const std::vector<std::string> lines = messages.lines();
	const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
		return line.find("was removed or replaced while PCM") != std::string::npos;
	});
	EXPECT_EQ(said, 1) << c.what << "; got:\n" << messages.joined();
	EXPECT_NE(messages.joined().find("Output fifo " + fifo.path +
					 " was removed or replaced while PCM test played into it, and nothing has read it "
					 "since: the stream ends. Open the device again"),
		  std::string::npos)
		<< messages.joined();
	h.close();
	if (newcomer != nullptr)
		EXPECT_EQ(newcomer->stop().size(), 0U) << "the stream went into the FIFO that took the path";
}

INSTANTIATE_TEST_SUITE_P(
	Table, FifoGone,
	::testing::Values(gone_case{"replaced, blocking write", change::replaced, call::blocking_write},
			  gone_case{"replaced, non-blocking writes", change::replaced,
				    call::nonblocking_writes},
			  gone_case{"replaced, wait", change::replaced, call::wait},
			  gone_case{"replaced, drain", change::replaced, call::drain},
			  gone_case{"removed, blocking write", change::removed, call::blocking_write},
			  gone_case{"removed, drain", change::removed, call::drain},
			  gone_case{"moved away, non-blocking writes", change::moved_away,
				    call::nonblocking_writes}),
	[](const auto &info) { return name_of(info.param.what); });

// A reader that keeps the FIFO open and reads plays to the end, whether the
// FIFO was removed, moved away or replaced at its path meanwhile, and even
// when the reader takes its time (a reader at the rate, with pauses of its
// own shorter than a stall).
TEST(FifoGone, AReaderThatStillReadsPlaysToTheEnd)
{
	for (const char *change : {"removed", "moved away", "replaced"}) {
		scratch_fifo fifo;
		message_capture messages;
		pcm_handle h;
		ASSERT_TRUE(open_s16(h, fifo));
		// 3840 bytes every 20 ms: 48 kHz S16 stereo at its rate.
		fifo_reader reader(fifo.path, 3840, [](std::size_t) {
			std::this_thread::sleep_for(20ms);
			return true;
		});
		const bytes audio = pattern(4 * 48000, 62);
		ASSERT_EQ(write_all(h.pcm, audio.data(), 9600), 0);
		if (std::string(change) == "moved away")
			ASSERT_EQ(rename(fifo.path.c_str(), (fifo.dir + "/elsewhere").c_str()), 0);
		else
			ASSERT_EQ(unlink(fifo.path.c_str()), 0);
		if (std::string(change) == "replaced")
			ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
		ASSERT_EQ(write_all(h.pcm, audio.data() + 4 * 9600, 48000 - 9600), 0) << change;
		ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, reader, audio, change));
		EXPECT_FALSE(messages.contains("was removed or replaced")) << change << ": " << messages.joined();
	}
}

// A stream nobody reads waits, and the user is told once, 2 s after the
// start, what it waits for; a reader that comes then gets the whole stream.
TEST(NoReader, SaidOnceAfterTwoSecondsAndTheStreamPlaysWhenOneComes)
{
	scratch_fifo fifo;
	message_capture messages;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	const bytes audio = pattern(4 * 48000, 63);
	on_thread writer([&] { return write_all(h.pcm, audio.data(), 48000); });
	const std::string hint = "Playback into fifo " + fifo.path +
				 " waits for its reader: nothing has read it since the stream started. Start the "
				 "program that reads it";
	EXPECT_FALSE(wait_until([&] { return messages.contains(hint); }, 1500ms)) << "said too early";
	EXPECT_TRUE(wait_until([&] { return messages.contains(hint); }, 5s)) << messages.joined();
	fifo_reader reader(fifo.path);
	ASSERT_TRUE(writer.done_within(10s));
	EXPECT_EQ(writer.result.get(), 0);
	ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, reader, audio));
	const std::vector<std::string> lines = messages.lines();
	EXPECT_EQ(std::count(lines.begin(), lines.end(), hint), 1) << messages.joined();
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
// two pages that holds the whole ring twice (the ring, and the reader's block
// of at most the ring) and a page (the one the reader is in), never below
// two pages nor above 1 MiB; avail_min does not change it.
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
		{"16 KiB ring, 4 KiB periods", SND_PCM_FORMAT_FLOAT64_LE, 16, 32, 128, 0, 65536},
		{"S16 stereo, 4096 frames, avail_min 1024", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 0, 65536},
		{"avail_min three quarters of the ring", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 3072, 65536},
		{"avail_min beyond the ring", SND_PCM_FORMAT_S16_LE, 2, 1024, 4096, 40960, 65536},
		{"a ring just above a power of two pages", SND_PCM_FORMAT_S16_LE, 2, 1000, 5000, 0, 65536},
		{"256 KiB ring, 64 KiB periods", SND_PCM_FORMAT_S16_LE, 2, 16384, 65536, 0, 1048576},
		{"largest ring, smallest periods: 1 MiB at most", SND_PCM_FORMAT_S16_LE, 2, 128, 131072, 0, 1048576},
		{"smallest ring: two pages, never fewer", SND_PCM_FORMAT_S16_LE, 2, 128, 256, 0, 8192},
		{"6-byte frames", SND_PCM_FORMAT_S24_3LE, 2, 2000, 8000, 0, 131072},
		{"aplay's ring, not a power of two pages", SND_PCM_FORMAT_S16_LE, 2, 6000, 24000, 0, 262144},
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
		ASSERT_TRUE(open_s16(h, fifo, "fifo_size " + std::to_string(configured)));
		const bytes audio = pattern(4 * 12000, 62);
		fifo_reader reader(fifo.path, 1001, [](std::size_t) {
			std::this_thread::sleep_for(2ms);
			return true;
		});
		ASSERT_EQ(write_all(h.pcm, audio.data(), 12000), 0);
		const int size = peek.capacity();
		EXPECT_EQ(size, configured != 0 ? configured : 65536);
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
	for (const ring r : {ring{16384, 65536, 1048576}, ring{1024, 4096, 65536}, ring{4096, 16384, 262144}}) {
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
		ASSERT_NO_FATAL_FAILURE(finish_and_expect(h, reader, audio, name));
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
		ASSERT_TRUE(open_s16(h, fifo, std::string("debug ") + c.value)) << c.value;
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
