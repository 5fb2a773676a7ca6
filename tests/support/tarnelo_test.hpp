// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the tests: a scratch FIFO, a PCM opened through the real
// alsa-lib from configuration text (and the S16_LE stereo stream most tests
// play), the messages alsa-lib's error hook receives, and a reader thread on
// the FIFO.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnelo_test {

// Absolute path of the built module.
const char *module_path();

// A private directory holding one FIFO, removed with everything in it.
struct scratch_fifo {
	scratch_fifo();
	~scratch_fifo();
	scratch_fifo(const scratch_fifo &) = delete;
	scratch_fifo &operator=(const scratch_fifo &) = delete;

	std::string dir;
	std::string path; // dir + "/fifo", a FIFO
};

// Configuration text that defines pcm.NAME of type tarnelofifo with the
// given body (keys other than type), and points alsa-lib at the built module.
std::string pcm_config(const std::string &name, const std::string &body);

// The fifo key for a path, as a line of a PCM's body.
std::string fifo_key(const std::string &path);

// Opens pcm.NAME from configuration text through snd_pcm_open_lconf.
// Returns 0 or the negative error; *pcm is set on success.
int open_pcm(snd_pcm_t **pcm, const std::string &config, const std::string &name = "test",
	     snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK, int mode = 0);

// Sets format, channels, rate, access, and optionally period and buffer size
// (in frames, 0 = leave to alsa-lib). Returns 0 or the negative error.
int set_hw(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned channels, unsigned rate = 48000,
	   snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED, snd_pcm_uframes_t period = 0,
	   snd_pcm_uframes_t buffer = 0);

// Writes every frame, retrying short writes; recovers nothing. Returns 0 or the error.
int write_all(snd_pcm_t *pcm, const void *data, snd_pcm_uframes_t frames);

// A PCM closed on every exit of the test.
struct pcm_handle {
	snd_pcm_t *pcm = nullptr;
	pcm_handle() = default;
	pcm_handle(const pcm_handle &) = delete;
	pcm_handle &operator=(const pcm_handle &) = delete;
	~pcm_handle()
	{
		if (pcm != nullptr)
			snd_pcm_close(pcm);
	}
	void close()
	{
		snd_pcm_close(pcm);
		pcm = nullptr;
	}
};

// S16_LE stereo 48 kHz with a 4096-frame ring in 1024-frame periods, the
// layout most tests use: 16 KiB of ring, 85 ms.
constexpr snd_pcm_uframes_t ring_frames = 4096;
constexpr snd_pcm_uframes_t period_frames = 1024;

int set_s16(snd_pcm_t *pcm, snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED);

// Opens pcm.test on the FIFO, with more keys of its body if given, and sets
// the S16_LE stereo layout above: fails at the first step that does.
::testing::AssertionResult open_s16(pcm_handle &h, const scratch_fifo &fifo, const std::string &keys = "",
				    int mode = 0);

// The clear_on_drop key, as a line of a PCM's body.
std::string clear_on_drop_key(bool clear);

// Captures everything alsa-lib's error hook is given while alive.
struct message_capture {
	message_capture();
	~message_capture();
	message_capture(const message_capture &) = delete;
	message_capture &operator=(const message_capture &) = delete;

	std::vector<std::string> lines() const;
	bool contains(const std::string &text) const;
	std::string joined() const;
	void clear();
};

// Reads a FIFO on its own thread until end of file or until stopped.
// A pacing hook, called before each read with the bytes read so far, may
// sleep or return false to stop reading.
struct fifo_reader {
	explicit fifo_reader(const std::string &path, std::size_t read_size = 65536,
			     std::function<bool(std::size_t)> pace = {});
	~fifo_reader();
	fifo_reader(const fifo_reader &) = delete;
	fifo_reader &operator=(const fifo_reader &) = delete;

	// Waits until at least n bytes arrived or end of file; false on timeout.
	bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
	// Waits until end of file; false on timeout.
	bool wait_eof(std::chrono::milliseconds timeout = std::chrono::seconds(20));
	// Stops reading and closes the FIFO end; returns everything read.
	std::vector<std::uint8_t> stop();
	std::vector<std::uint8_t> data() const;
	bool at_eof() const;
	// When the byte count first reached the given total: when the read that
	// took those bytes began, so that no writer can have seen them taken
	// earlier. Waits for them up to the timeout; max() if they never came.
	std::chrono::steady_clock::time_point time_reached(std::size_t n,
							   std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
	void run(std::string path, std::size_t read_size, std::function<bool(std::size_t)> pace);

	mutable std::mutex lock_;
	std::condition_variable changed_;
	std::vector<std::uint8_t> data_;
	std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> marks_;
	bool eof_ = false;
	std::atomic<bool> stop_{false};
	int wake_[2] = {-1, -1};
	std::thread thread_;
};

using bytes = std::vector<std::uint8_t>;

// The pieces one after the other.
bytes concat(const std::vector<bytes> &parts);

// Bytes queued in a FIFO, read through a descriptor of it (FIONREAD).
int queued_bytes(int fd);

// A read end of the test's own on a FIFO, to look at what is queued without
// consuming it, or to take it all.
struct fifo_peek {
	explicit fifo_peek(const std::string &path);
	~fifo_peek();
	fifo_peek(const fifo_peek &) = delete;
	fifo_peek &operator=(const fifo_peek &) = delete;
	int queued() const { return queued_bytes(fd); }
	int capacity() const;
	bytes read_all() const;
	int fd;
};

// Opens a FIFO for reading as a consumer that waits in open() for a writer
// does, but waits for at most `timeout`: returns a blocking descriptor once
// the FIFO holds data (or a writer came and went: end of file), or -1 when
// nothing came, so that a PCM that never plays fails its test quickly
// instead of leaving a reader thread in open() for ever.
int open_when_written(const std::string &path, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// CPU time a thread has used, in seconds; -1 if it cannot be read.
double thread_cpu_seconds(pthread_t thread);

// Equal bytes, or where they first differ.
::testing::AssertionResult same_bytes(const bytes &got, const bytes &want);

// Number of open descriptors of this process.
int open_fd_count();

// Deterministic test pattern: byte i of stream `seed`.
std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed = 1);

} // namespace tarnelo_test
