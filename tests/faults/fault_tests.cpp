// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile conditions around the plugin, each with the outcome it must have:
// readers that leave and come back or never come, applications that are
// killed, a FIFO unlinked while playing, a drop racing a drain, non-blocking
// drains, many streams at once, and descriptors a child must not inherit.
#include "process.hpp"
#include "tarnelo_test.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

using namespace tarnelo_test;
using namespace std::chrono_literals;

namespace {

// Should a test stop early while its thread still waits on the FIFO, read
// the FIFO until the thread ends, so that the test can end too.
template <class T> struct rescue {
	const std::string &path;
	T &waiting;
	~rescue()
	{
		if (waiting.still_running(0ms)) {
			fifo_reader reader(path);
			fire_timers();
			(void)waiting.done_within(30s);
		}
	}
};

} // namespace

// ---- Readers that leave, come back, or never come ----

struct swap_case {
	const char *what;
	int readers;
	std::size_t read_size; // odd sizes leave a reader in the middle of a frame
};

void PrintTo(const swap_case &c, std::ostream *os)
{
	*os << c.what;
}

class ReaderSwap : public ::testing::TestWithParam<swap_case> {};

// Readers leave mid-stream, the FIFO fills up while nobody reads, and the
// next reader carries on from where the FIFO stands. The application gets
// no SIGPIPE (it would end this process) and no error; the readers' bytes
// put together are the stream, nothing lost and nothing twice.
TEST_P(ReaderSwap, NextReaderContinuesWhereTheFifoStands)
{
	const swap_case &c = GetParam();
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	const bytes audio = pattern(2 << 20, 3);
	on_thread player([&] {
		const int err = write_all(h.pcm, audio.data(), audio.size() / 4);
		return err < 0 ? err : snd_pcm_drain(h.pcm);
	});
	rescue guard{fifo.path, player};

	std::vector<bytes> parts;
	for (int i = 0; i < c.readers - 1; ++i) {
		const std::size_t quota = 150000 + 77777 * static_cast<std::size_t>(i);
		{
			fifo_reader reader(fifo.path, c.read_size, [quota](std::size_t have) { return have < quota; });
			ASSERT_TRUE(reader.wait_for(quota)) << "reader " << i;
			parts.push_back(reader.stop());
		}
		// Nobody reads now: the player fills its ring, which the FIFO holds
		// whole, until less than a period is free, and waits.
		ASSERT_TRUE(wait_until([&] { return peek.queued() > static_cast<int>(4 * (ring_frames - 1024)); }))
			<< "reader " << i << ": " << peek.queued();
		EXPECT_TRUE(player.still_running(0ms));
	}
	fifo_reader last(fifo.path, c.read_size);
	ASSERT_TRUE(player.done_within(60s));
	EXPECT_EQ(player.result.get(), 0);
	h.close();
	ASSERT_TRUE(last.wait_eof());
	parts.push_back(last.data());
	EXPECT_TRUE(same_bytes(concat(parts), audio));
}

INSTANTIATE_TEST_SUITE_P(Faults, ReaderSwap,
			 ::testing::Values(swap_case{"two_readers", 2, 65536}, swap_case{"five_readers", 5, 4096},
					   swap_case{"odd_reads_mid_frame", 4, 1001}),
			 [](const auto &info) { return std::string(info.param.what); });

// Nobody opens the FIFO for reading: the open succeeds, the blocking write
// fills ring and FIFO and then sleeps, and a reader that comes at last gets
// the whole stream.
TEST(NoReader, BlockingWriteSleepsUntilAReaderComes)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	// A FIFO smaller than the ring, so that it fills.
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size 8192"));
	const auto capacity = static_cast<std::size_t>(peek.capacity());
	const bytes audio = pattern(4 * ring_frames + capacity + 400000, 4);
	on_thread writer([&] { return write_all(h.pcm, audio.data(), audio.size() / 4); });
	rescue guard{fifo.path, writer};

	ASSERT_TRUE(wait_until([&] { return peek.queued() == static_cast<int>(capacity); }));
	const double before = writer.cpu();
	EXPECT_TRUE(writer.still_running(1s)) << "the write ended with nobody reading";
	EXPECT_LT(writer.cpu() - before, spin_limit_seconds) << "the blocked write spins";
	EXPECT_EQ(peek.queued(), static_cast<int>(capacity));

	fifo_reader reader(fifo.path);
	ASSERT_TRUE(writer.done_within(20s));
	EXPECT_EQ(writer.result.get(), 0);
	EXPECT_EQ(snd_pcm_drain(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

class NoReaderNonBlocking : public ::testing::TestWithParam<snd_pcm_access_t> {};

// A non-blocking write takes exactly what the ring holds (nothing is
// consumed, and the FIFO holds a copy of the ring's first frames), then
// reports -EAGAIN; a wait for room sleeps through its timeout; a reader
// that comes later gets the whole stream.
TEST_P(NoReaderNonBlocking, EagainOnceRingAndFifoAreFull)
{
	const snd_pcm_access_t access = GetParam();
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + "fifo_size 8192"), "test",
			   SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK),
		  0);
	ASSERT_EQ(set_s16(h.pcm, access), 0);
	const auto capacity_frames = static_cast<snd_pcm_uframes_t>(peek.capacity() / 4);
	const bytes audio = pattern(4 * (ring_frames + capacity_frames + 50000), 5);
	const auto write = [&](snd_pcm_uframes_t at, snd_pcm_uframes_t frames) {
		return access == SND_PCM_ACCESS_MMAP_INTERLEAVED ? snd_pcm_mmap_writei(h.pcm, &audio[at * 4], frames)
								  : snd_pcm_writei(h.pcm, &audio[at * 4], frames);
	};

	// Whole periods of 4 KiB: each goes into a page of the FIFO of its own,
	// and alsa-lib reports -EAGAIN only when less than a period is free.
	snd_pcm_uframes_t accepted = 0;
	snd_pcm_sframes_t n = 0;
	for (int i = 0; i < 1000 && (n = write(accepted, 1024)) > 0; ++i)
		accepted += static_cast<snd_pcm_uframes_t>(n);
	EXPECT_EQ(n, -EAGAIN);
	EXPECT_EQ(accepted, ring_frames) << "the ring, full";
	EXPECT_EQ(peek.queued(), peek.capacity());
	EXPECT_EQ(snd_pcm_avail(h.pcm), 0);
	EXPECT_EQ(write(accepted, 1), -EAGAIN);

	// A wait for room with nobody reading times out, asleep.
	const double before = thread_cpu_seconds(pthread_self());
	EXPECT_EQ(snd_pcm_wait(h.pcm, 1000), 0) << "no room may appear with nobody reading";
	EXPECT_LT(thread_cpu_seconds(pthread_self()) - before, spin_limit_seconds) << "the wait spins";

	fifo_reader reader(fifo.path);
	const snd_pcm_uframes_t total = audio.size() / 4;
	while (accepted < total) {
		n = write(accepted, total - accepted);
		if (n == -EAGAIN) {
			ASSERT_GE(snd_pcm_wait(h.pcm, 10000), 1) << "no room although the reader reads";
			continue;
		}
		ASSERT_GT(n, 0);
		accepted += static_cast<snd_pcm_uframes_t>(n);
	}
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
	EXPECT_EQ(snd_pcm_drain(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

INSTANTIATE_TEST_SUITE_P(Faults, NoReaderNonBlocking,
			 ::testing::Values(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED),
			 [](const auto &info) {
				 return info.param == SND_PCM_ACCESS_RW_INTERLEAVED ? std::string("rw")
										     : std::string("mmap");
			 });

// The two ways a drain waits for a reader that never comes: frames still in
// the ring (the FIFO is full), or all of them in the FIFO already. Either way
// the drain sleeps, and ends once a reader has read everything.
struct fill_case {
	const char *what;
	snd_pcm_uframes_t extra_frames; // beyond the FIFO's capacity; 0 = 3000 frames in all
	const char *fifo_size;		 // a FIFO larger or smaller than the ring of 4096 frames
};

void PrintTo(const fill_case &c, std::ostream *os)
{
	*os << c.what;
}

const fill_case fill_cases[] = {{"all_in_the_fifo", 0, "65536"}, {"ring_holds_frames", 3000, "4096"}};

std::string fill_key(const fill_case &c)
{
	return std::string("fifo_size ") + c.fifo_size + "\n";
}

// Frames to play for a fill case, and the bytes the FIFO then holds.
std::pair<snd_pcm_uframes_t, int> fill_layout(const fill_case &c, int capacity)
{
	if (c.extra_frames == 0)
		return {3000, 3000 * 4};
	return {static_cast<snd_pcm_uframes_t>(capacity / 4) + c.extra_frames, capacity};
}

class NoReaderDrain : public ::testing::TestWithParam<fill_case> {};

TEST_P(NoReaderDrain, SleepsUntilAReaderHasReadEverything)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, fill_key(GetParam())));
	const auto [frames, queued] = fill_layout(GetParam(), peek.capacity());
	const bytes audio = pattern(frames * 4, 6);
	ASSERT_EQ(write_all(h.pcm, audio.data(), frames), 0);
	ASSERT_EQ(peek.queued(), queued);

	on_thread drain([&] { return snd_pcm_drain(h.pcm); });
	rescue guard{fifo.path, drain};
	EXPECT_TRUE(drain.still_running(50ms));
	const double before = drain.cpu();
	EXPECT_TRUE(drain.still_running(1s)) << "the drain ended with nobody reading";
	EXPECT_LT(drain.cpu() - before, spin_limit_seconds) << "the waiting drain spins";

	fifo_reader reader(fifo.path);
	ASSERT_TRUE(drain.done_within(20s));
	EXPECT_EQ(drain.result.get(), 0);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_SETUP);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), audio));
}

INSTANTIATE_TEST_SUITE_P(Faults, NoReaderDrain, ::testing::ValuesIn(fill_cases),
			 [](const auto &info) { return std::string(info.param.what); });

// ---- The application killed ----

enum class reader_state { reading, stalled, draining };

struct kill_case {
	const char *what;
	reader_state state;
};

void PrintTo(const kill_case &c, std::ostream *os)
{
	*os << c.what;
}

class Killed : public ::testing::TestWithParam<kill_case> {};

// aplay is killed with SIGKILL while it plays to a reader that reads, while
// it waits on a full FIFO nobody reads, and while it waits in its final
// drain. The kernel closes its descriptors: the reader sees end of file.
TEST_P(Killed, ReaderSeesEndOfFile)
{
#ifdef TARNELO_CORE_TESTS_ONLY
	GTEST_SKIP() << "core tests only (TARNELO_CORE_TESTS_ONLY): the machine's aplay cannot load this build's module";
#endif
	const kill_case &c = GetParam();
	scratch_fifo fifo;
	const std::string conf = write_client_config(fifo.dir, "pcm.t { type tarnelofifo " + fifo_key(fifo.path) + " }");
	const std::string input = fifo.dir + "/short.raw";
	const bytes short_audio = pattern(4 * 5000, 7);
	{
		std::ofstream out(input, std::ios::binary);
		out.write(reinterpret_cast<const char *>(short_audio.data()), static_cast<std::streamsize>(short_audio.size()));
	}
	std::vector<std::string> argv = {"aplay", "-q", "-D", "t", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r", "48000",
					 c.state == reader_state::draining ? input : "/dev/zero"};

	if (c.state == reader_state::reading) {
		fifo_reader reader(fifo.path);
		child_process app(argv, conf, fifo.dir + "/aplay");
		ASSERT_TRUE(reader.wait_for(1 << 20)) << "aplay did not play";
		app.kill(SIGKILL);
		const child_result r = app.wait(20s);
		EXPECT_EQ(r.signal, SIGKILL) << describe(r);
		EXPECT_TRUE(reader.wait_eof(20s)) << "no end of file after the kill";
		return;
	}

	fifo_peek stalled(fifo.path);
	// The FIFO's size before aplay sets its own: enough to know it waits.
	const int expect = c.state == reader_state::stalled ? stalled.capacity() : static_cast<int>(short_audio.size());
	child_process app(argv, conf, fifo.dir + "/aplay");
	ASSERT_TRUE(wait_until([&] { return stalled.queued() >= expect; })) << "queued " << stalled.queued();
	EXPECT_FALSE(app.ended_within(200ms)) << "aplay ended with nobody reading";
	app.kill(SIGKILL);
	const child_result r = app.wait(20s);
	EXPECT_EQ(r.signal, SIGKILL) << describe(r);
	pollfd pfd{stalled.fd, POLLIN, 0};
	ASSERT_EQ(poll(&pfd, 1, 20000), 1);
	const bytes left = stalled.read_all();
	char byte;
	EXPECT_EQ(read(stalled.fd, &byte, 1), 0) << "end of file once the FIFO is read out";
	EXPECT_GE(left.size(), static_cast<std::size_t>(expect));
	if (c.state == reader_state::draining) // what it had played, then aplay's silence up to a whole period
		EXPECT_TRUE(same_bytes(bytes(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(short_audio.size())),
				       short_audio));
}

INSTANTIATE_TEST_SUITE_P(Faults, Killed,
			 ::testing::Values(kill_case{"reading", reader_state::reading},
					   kill_case{"stalled", reader_state::stalled},
					   kill_case{"draining", reader_state::draining}),
			 [](const auto &info) { return std::string(info.param.what); });

// ---- The FIFO's path unlinked while playing ----

// The plugin holds the FIFO open, so the name does not matter once it is
// open: the stream plays to its end, a second stream in a new format after
// new hardware parameters (as aplay's next file) plays too, and the reader,
// which opened before the unlink, gets everything.
TEST(Unlinked, PlaybackGoesOnToTheEnd)
{
	scratch_fifo fifo;
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo));
	fifo_reader reader(fifo.path, 4096, [](std::size_t) {
		std::this_thread::sleep_for(200us);
		return true;
	});
	const bytes first = pattern(1 << 20, 8);
	on_thread player([&] {
		const int err = write_all(h.pcm, first.data(), first.size() / 4);
		return err < 0 ? err : snd_pcm_drain(h.pcm);
	});
	ASSERT_TRUE(reader.wait_for(100000));
	ASSERT_EQ(unlink(fifo.path.c_str()), 0);
	ASSERT_TRUE(player.still_running(0ms)) << "the stream ended before the unlink: nothing tested";
	ASSERT_TRUE(player.done_within(60s));
	EXPECT_EQ(player.result.get(), 0);

	ASSERT_EQ(set_hw(h.pcm, SND_PCM_FORMAT_S24_3LE, 3, 44100, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
	const bytes second = pattern(9 * 30011, 9);
	snd_pcm_uframes_t done = 0;
	while (done < 30011) {
		const snd_pcm_sframes_t n = snd_pcm_mmap_writei(h.pcm, &second[done * 9], 30011 - done);
		ASSERT_GT(n, 0);
		done += static_cast<snd_pcm_uframes_t>(n);
	}
	EXPECT_EQ(snd_pcm_drain(h.pcm), 0);
	h.close();
	ASSERT_TRUE(reader.wait_eof());
	EXPECT_TRUE(same_bytes(reader.data(), concat({first, second})));
}

// ---- A drop while a drain waits ----

struct drop_case {
	fill_case fill;
	bool clear_on_drop;
};

void PrintTo(const drop_case &c, std::ostream *os)
{
	*os << c.fill.what << (c.clear_on_drop ? ", clear_on_drop" : ", keep");
}

class DropDuringDrain : public ::testing::TestWithParam<drop_case> {};

// A drain waits on a reader that does not read; another thread drops the
// stream. The drain returns, the stream is set up again, and the FIFO is
// empty with clear_on_drop, or keeps exactly the bytes it held, the start of
// the stream, without it.
TEST_P(DropDuringDrain, DrainReturnsAndTheFifoIsClearedOrKept)
{
	const drop_case &c = GetParam();
	scratch_fifo fifo;
	fifo_peek stalled(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, fill_key(c.fill) + clear_on_drop_key(c.clear_on_drop)));
	const auto [frames, queued] = fill_layout(c.fill, stalled.capacity());
	const bytes audio = pattern(frames * 4, 10);
	ASSERT_EQ(write_all(h.pcm, audio.data(), frames), 0);
	ASSERT_EQ(stalled.queued(), queued);

	on_thread drain([&] { return snd_pcm_drain(h.pcm); });
	rescue guard{fifo.path, drain};
	ASSERT_TRUE(drain.still_running(200ms)) << "the drain ended with nobody reading";
	EXPECT_EQ(snd_pcm_drop(h.pcm), 0);
	const bool returned = drain.done_within(10s);
	EXPECT_TRUE(returned) << "the drain goes on waiting after the drop";
	if (!returned) {
		// Let it end so that the test can: the drain waits either for room
		// in the FIFO or for its timer.
		(void)stalled.read_all();
		fire_timers();
		ASSERT_TRUE(drain.done_within(20s)) << "the drain does not end even when woken";
	}
	const int drained = drain.result.get();
	EXPECT_EQ(drained, 0) << "a drain that a drop ended";
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_SETUP);
	// A card whose DMA fetched nothing has played nothing: with
	// clear_on_drop nothing stays for a reader that comes later; without
	// it, the FIFO keeps everything for it.
	if (returned)
		EXPECT_TRUE(same_bytes(stalled.read_all(),
				       c.clear_on_drop ? bytes{} : bytes(audio.begin(), audio.begin() + queued)));
	h.close();
}

INSTANTIATE_TEST_SUITE_P(Faults, DropDuringDrain,
			 ::testing::Values(drop_case{fill_cases[0], true}, drop_case{fill_cases[0], false},
					   drop_case{fill_cases[1], true}, drop_case{fill_cases[1], false}),
			 [](const auto &info) {
				 return std::string(info.param.fill.what) +
					(info.param.clear_on_drop ? "_cleared" : "_kept");
			 });

class DropDuringWrite : public ::testing::TestWithParam<bool> {};

// The same from a blocking write that waits for room in a full FIFO nobody
// reads: the drop ends the write, which returns what it had taken, and the
// FIFO is cleared or keeps its bytes.
TEST_P(DropDuringWrite, WriteReturnsAndTheFifoIsClearedOrKept)
{
	const bool clear = GetParam();
	scratch_fifo fifo;
	fifo_peek stalled(fifo.path);
	pcm_handle h;
	ASSERT_TRUE(open_s16(h, fifo, "fifo_size 8192 " + clear_on_drop_key(clear)));
	const auto capacity = stalled.capacity();
	const bytes audio = pattern(4 * ring_frames + static_cast<std::size_t>(capacity) + 40000, 12);
	on_thread writer([&] { return static_cast<int>(snd_pcm_writei(h.pcm, audio.data(), audio.size() / 4)); });
	rescue guard{fifo.path, writer};
	ASSERT_TRUE(wait_until([&] { return stalled.queued() == capacity; }));
	ASSERT_TRUE(writer.still_running(200ms)) << "the write ended with nobody reading";
	EXPECT_EQ(snd_pcm_drop(h.pcm), 0);
	const bool returned = writer.done_within(10s);
	EXPECT_TRUE(returned) << "the write goes on waiting after the drop";
	if (!returned) {
		(void)stalled.read_all();
		fire_timers();
		ASSERT_TRUE(writer.done_within(20s)) << "the write does not end even when woken";
	}
	EXPECT_EQ(writer.result.get(), static_cast<int>(ring_frames))
		<< "the write returns the frames it had taken: the ring (the FIFO holds the first of them)";
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_SETUP);
	// As for the drain: nobody read, so nothing was played.
	if (returned)
		EXPECT_TRUE(same_bytes(stalled.read_all(), clear ? bytes{} : bytes(audio.begin(), audio.begin() + capacity)));
}

INSTANTIATE_TEST_SUITE_P(Faults, DropDuringWrite, ::testing::Bool(),
			 [](const auto &info) { return std::string(info.param ? "cleared" : "kept"); });

// ---- Non-blocking drain ----

class NonBlockingDrain : public ::testing::TestWithParam<fill_case> {};

// -EAGAIN for as long as the reader has not consumed everything, also after
// a reader read part of it and left; then a blocking drain completes once a
// reader reads the rest, and the readers got the whole stream between them.
TEST_P(NonBlockingDrain, EagainUntilEverythingIsReadThenABlockingDrainEnds)
{
	scratch_fifo fifo;
	fifo_peek peek(fifo.path);
	pcm_handle h;
	ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + fill_key(GetParam()))), 0);
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 1), 0);
	ASSERT_EQ(set_s16(h.pcm), 0);
	const auto [frames, queued] = fill_layout(GetParam(), peek.capacity());
	const bytes audio = pattern(frames * 4, 11);
	ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
	ASSERT_EQ(peek.queued(), queued);

	EXPECT_EQ(snd_pcm_drain(h.pcm), -EAGAIN);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_DRAINING);

	std::vector<bytes> parts;
	{
		// Less than the FIFO holds: nothing moves more into it meanwhile.
		const std::size_t part = std::min(audio.size() / 3, static_cast<std::size_t>(queued) / 2);
		fifo_reader reader(fifo.path, 1000, [part](std::size_t have) { return have < part; });
		ASSERT_TRUE(reader.wait_for(part));
		parts.push_back(reader.stop());
	}
	EXPECT_EQ(snd_pcm_drain(h.pcm), -EAGAIN) << "the reader left with bytes still to read";
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_DRAINING);

	fifo_reader rest(fifo.path);
	ASSERT_EQ(snd_pcm_nonblock(h.pcm, 0), 0);
	EXPECT_EQ(snd_pcm_drain(h.pcm), 0);
	EXPECT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_SETUP);
	h.close();
	ASSERT_TRUE(rest.wait_eof());
	parts.push_back(rest.data());
	EXPECT_TRUE(same_bytes(concat(parts), audio));
}

INSTANTIATE_TEST_SUITE_P(Faults, NonBlockingDrain, ::testing::ValuesIn(fill_cases),
			 [](const auto &info) { return std::string(info.param.what); });

// ---- Many streams at once ----

// 32 PCMs open in one process, each played from a thread of its own into a
// FIFO of its own with a reader of its own, in a mix of formats, access
// types and reader speeds: no stream sees another's bytes or loses its own,
// and closing them all gives back every descriptor.
TEST(ManyStreams, ThirtyTwoAtOnceEachByteExact)
{
	struct stream_kind {
		snd_pcm_format_t format;
		unsigned channels;
		unsigned rate;
		snd_pcm_access_t access;
	};
	const stream_kind kinds[] = {
		{SND_PCM_FORMAT_S16_LE, 2, 48000, SND_PCM_ACCESS_RW_INTERLEAVED},
		{SND_PCM_FORMAT_S24_3LE, 1, 44100, SND_PCM_ACCESS_MMAP_INTERLEAVED},
		{SND_PCM_FORMAT_FLOAT64_LE, 6, 96000, SND_PCM_ACCESS_RW_INTERLEAVED},
		{SND_PCM_FORMAT_U8, 3, 8000, SND_PCM_ACCESS_MMAP_INTERLEAVED},
	};
	constexpr int streams = 32;
	const int fds_before = open_fd_count();

	struct stream {
		scratch_fifo fifo;
		snd_pcm_t *pcm = nullptr;
		bytes audio;
		std::unique_ptr<fifo_reader> reader;
	};
	std::vector<std::unique_ptr<stream>> all;
	for (int i = 0; i < streams; ++i) {
		auto s = std::make_unique<stream>();
		const stream_kind &k = kinds[i % std::size(kinds)];
		ASSERT_EQ(open_pcm(&s->pcm, pcm_config("test", fifo_key(s->fifo.path))), 0) << i;
		ASSERT_EQ(set_hw(s->pcm, k.format, k.channels, k.rate, k.access), 0) << i;
		const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(s->pcm, 1));
		s->audio = pattern(frame * (40000 + 997 * static_cast<std::size_t>(i)), 100 + static_cast<std::uint32_t>(i));
		// Every fourth reader takes its time, so some streams wait on their FIFO.
		s->reader = std::make_unique<fifo_reader>(s->fifo.path, 4096 + 512 * static_cast<std::size_t>(i % 3),
							  i % 4 == 3 ? std::function<bool(std::size_t)>([](std::size_t) {
								  std::this_thread::sleep_for(300us);
								  return true;
							  })
								     : nullptr);
		all.push_back(std::move(s));
	}

	std::vector<std::future<int>> players;
	for (int i = 0; i < streams; ++i) {
		players.push_back(std::async(std::launch::async, [s = all[i].get(), mmap = kinds[i % std::size(kinds)].access ==
										     SND_PCM_ACCESS_MMAP_INTERLEAVED] {
			const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(s->pcm, 1));
			const std::size_t frames = s->audio.size() / frame;
			std::size_t done = 0;
			while (done < frames) {
				// Uneven pieces: whole writes, partial periods, single frames.
				const std::size_t piece = std::min(frames - done, 1 + (done * 7919) % 3000);
				const snd_pcm_sframes_t n =
					mmap ? snd_pcm_mmap_writei(s->pcm, &s->audio[done * frame], piece)
					     : snd_pcm_writei(s->pcm, &s->audio[done * frame], piece);
				if (n < 0)
					return static_cast<int>(n);
				done += static_cast<std::size_t>(n);
			}
			return snd_pcm_drain(s->pcm);
		}));
	}
	for (int i = 0; i < streams; ++i) {
		ASSERT_EQ(players[i].wait_for(120s), std::future_status::ready) << "stream " << i << " hangs";
		EXPECT_EQ(players[i].get(), 0) << "stream " << i;
	}
	for (int i = 0; i < streams; ++i) {
		snd_pcm_close(all[i]->pcm);
		all[i]->pcm = nullptr;
		ASSERT_TRUE(all[i]->reader->wait_eof()) << "stream " << i;
		EXPECT_TRUE(same_bytes(all[i]->reader->data(), all[i]->audio)) << "stream " << i;
	}
	all.clear();
	EXPECT_EQ(open_fd_count(), fds_before);
}

// ---- Descriptors a child inherits ----

// What the descriptors of a process point at, by readlink of /proc/PID/fd.
std::vector<std::string> fd_targets(pid_t pid)
{
	std::vector<std::string> targets;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
		std::error_code link_ec;
		const auto target = std::filesystem::read_symlink(e.path(), link_ec);
		if (!link_ec)
			targets.push_back(target.string());
	}
	return targets;
}

bool points_at_plugin(const std::string &target, const std::string &fifo)
{
	return target == fifo || target.find("timerfd") != std::string::npos;
}

enum class spawner { fork_exec, posix_spawn };

// A forked child that executes a program, and a posix_spawn'ed one, in each
// state the PCM can be in when it happens (just opened, playing, draining
// with the drain timer armed): none of the plugin's descriptors survive the
// exec. This process holds them all the while, so the check is not empty.
TEST(Descriptors, NoneReachAnExecutedChild)
{
	struct when_case {
		const char *what;
		int stage; // 0 opened, 1 running, 2 draining
	};
	for (const when_case w : {when_case{"opened", 0}, when_case{"running", 1}, when_case{"draining", 2}}) {
		for (const spawner how : {spawner::fork_exec, spawner::posix_spawn}) {
			const char *how_name = how == spawner::fork_exec ? "fork+exec" : "posix_spawn";
			scratch_fifo fifo;
			pcm_handle h;
			ASSERT_EQ(open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path))), 0);
			if (w.stage >= 1) {
				ASSERT_EQ(set_s16(h.pcm), 0);
				ASSERT_EQ(snd_pcm_nonblock(h.pcm, 1), 0);
				const bytes audio = pattern(4 * 3000);
				ASSERT_EQ(snd_pcm_writei(h.pcm, audio.data(), 3000), 3000);
				ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_RUNNING);
			}
			if (w.stage == 2) {
				ASSERT_EQ(snd_pcm_drain(h.pcm), -EAGAIN);
				ASSERT_EQ(snd_pcm_state(h.pcm), SND_PCM_STATE_DRAINING);
			}
			int ours = 0;
			for (const auto &t : fd_targets(getpid()))
				ours += points_at_plugin(t, fifo.path) ? 1 : 0;
			// The write end comes with the first start.
			ASSERT_EQ(ours, w.stage >= 1 ? 3 : 2) << "the plugin's FIFO ends and its timer, in this process";

			pid_t pid = -1;
			std::unique_ptr<child_process> spawned;
			if (how == spawner::fork_exec) {
				// The exec closes the write end of this pipe: end of file on it
				// means the child runs the new program.
				int ready[2];
				ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
				pid = fork();
				ASSERT_GE(pid, 0);
				if (pid == 0) {
					execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
					_exit(127);
				}
				close(ready[1]);
				char byte;
				EXPECT_EQ(read(ready[0], &byte, 1), 0);
				close(ready[0]);
			} else {
				spawned = std::make_unique<child_process>(std::vector<std::string>{"sleep", "30"}, "",
									  fifo.dir + "/sleep");
				pid = spawned->pid();
			}
			// posix_spawn returns only once the exec has happened (or failed).
			const auto targets = fd_targets(pid);
			EXPECT_FALSE(targets.empty()) << "no descriptors seen for the child";
			for (const auto &t : targets)
				EXPECT_FALSE(points_at_plugin(t, fifo.path)) << w.what << ", " << how_name << ": " << t;
			if (how == spawner::fork_exec) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
	}
}
