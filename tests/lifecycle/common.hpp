// SPDX-License-Identifier: LGPL-2.1-or-later
// What the lifecycle tests share: bounded drains and a stream's end, a guard
// that lets a thread still waiting on the PCM end, software parameters,
// pieces of byte streams, a reader the test can stop between two reads, and
// names for the rows of a table.
#pragma once

#include "tarnelo_test.hpp"
#include "waiting.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

using namespace tarnelo_test;
using namespace std::chrono_literals;

// A read is the reader's block, which the position may run ahead by, for
// two windows of 250 ms: after this long without reads it is forgotten.
constexpr auto block_forgotten = 550ms;

// The whole milliseconds from one moment to a later one.
long long ms_between(clk::time_point from, clk::time_point to);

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
int drain_within(snd_pcm_t *pcm, std::chrono::milliseconds limit = 10s);

// Ends a stream as a player does, with a bounded drain and the close; then
// the reader sees end of file, having read `want` byte for byte. A test that
// goes on afterwards calls it inside ASSERT_NO_FATAL_FAILURE.
template <class Reader>
void finish_and_expect(pcm_handle &h, Reader &reader, const bytes &want, const std::string &what = "")
{
	EXPECT_EQ(drain_within(h.pcm), 0) << what;
	h.close();
	ASSERT_TRUE(reader.wait_eof()) << what;
	EXPECT_TRUE(same_bytes(reader.data(), want)) << what;
}

// Software parameters on top of the current ones; 0 leaves a value alone.
int set_sw(snd_pcm_t *pcm, snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t avail_min);

// 1 if the current hardware parameters can pause, 0 if not, -1 without any.
int can_pause(snd_pcm_t *pcm);

// Bytes [from, to) of b.
bytes slice(const bytes &b, std::size_t from, std::size_t to);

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

// A table row's name for gtest: what is not a letter or a digit becomes '_'.
std::string name_of(const char *what);

} // namespace lifecycle
