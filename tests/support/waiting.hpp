// SPDX-License-Identifier: LGPL-2.1-or-later
// Pieces of the tests that wait on a PCM from a thread of their own: a
// bounded wait for a condition, a thread whose CPU time and end are known,
// how little CPU time a waiting thread may take, and a way to wake the
// plugin's timers.
#pragma once

#include "tarnelo_test.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sys/timerfd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

namespace tarnelo_test {

using clk = std::chrono::steady_clock;

// A blocked thread must be asleep: the CPU time it takes over about a second
// of waiting stays near zero. This detects spinning; it measures no speed.
constexpr double spin_limit_seconds = 0.05;

// The FIFO's fill level has no notification: look until it holds, bounded.
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
	const auto end = clk::now() + timeout;
	while (!pred()) {
		if (clk::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// Runs fn on a thread of its own; its pthread is known once this returns, so
// the CPU time it uses while it waits can be read, and so is the moment fn
// returned.
template <class Fn> struct on_thread {
	using result_type = std::invoke_result_t<Fn &>;
	explicit on_thread(Fn fn)
	{
		std::promise<pthread_t> who;
		auto known = who.get_future();
		result = std::async(std::launch::async, [this, fn = std::move(fn), who = std::move(who)]() mutable {
			who.set_value(pthread_self());
			auto r = fn();
			ended_at.store(clk::now().time_since_epoch().count());
			return r;
		});
		thread = known.get();
	}
	on_thread(const on_thread &) = delete;
	on_thread &operator=(const on_thread &) = delete;

	// A result already taken counts as done.
	bool still_running(std::chrono::milliseconds for_at_least) const
	{
		return result.valid() && result.wait_for(for_at_least) == std::future_status::timeout;
	}
	bool done_within(std::chrono::milliseconds timeout) const
	{
		return !result.valid() || result.wait_for(timeout) == std::future_status::ready;
	}
	// Only while the thread runs.
	double cpu() const { return thread_cpu_seconds(thread); }
	clk::time_point ended() const { return clk::time_point(clk::duration(ended_at.load())); }

	std::atomic<clk::rep> ended_at{0}; // before result: outlives the thread
	std::future<result_type> result;
	pthread_t thread{};
};

// Makes every timerfd of this process expire now: wakes a wait that sleeps on
// the plugin's timer after the timer was stopped under it.
inline void fire_timers()
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
		std::error_code link_ec;
		if (std::filesystem::read_symlink(e.path(), link_ec).string().find("timerfd") == std::string::npos)
			continue;
		itimerspec soon{};
		soon.it_value.tv_nsec = 1;
		(void)timerfd_settime(std::stoi(e.path().filename().string()), 0, &soon, nullptr);
	}
}

} // namespace tarnelo_test
