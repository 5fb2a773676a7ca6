// SPDX-License-Identifier: LGPL-2.1-or-later
#include "waits.h"

#include "fifo.h"
#include "message.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnelo::waits {
namespace {
constexpr std::int64_t ns_per_s = 1'000'000'000;

// What the first wait after a write of `ns` adds for a reader of blocks:
// how late the room came after the last ones, while the FIFO keeps at least
// half of what it holds for the reader.
std::int64_t late_added(const facts &f, std::int64_t ns) noexcept
{
	if (!f.first || f.outpaced || f.draining)
		return 0;
	return std::clamp(f.lasts_ns / 2 - ns, std::int64_t{0}, f.late_ns);
}
} // namespace

choice choose(const facts &f) noexcept
{
	if (f.ready)
		return {wait_for::now, 0, 0};
	// A drain whose stream stopped moving was stopped from another thread
	// (a drop, a prepare, a hw_free, which alsa-lib calls without the PCM's
	// lock): the application is in the drain, so it looks again at once.
	if (!f.moving)
		return {f.draining ? wait_for::now : wait_for::application, 0, 0};
	// A stalled reader's wait ends on a timer too, as does a wait for room
	// once the reader would stall: the FIFO may have gone with its reader.
	const bool stalled = f.silent_ns > stalled_after_ns;
	const std::int64_t stalled_ns = std::min(max_stalled_wait_ns, f.silent_ns);
	if (f.fifo_full)
		return {wait_for::room, stalled ? stalled_ns : stalled_after_ns + 1 - f.silent_ns, 0};
	if (stalled)
		return {wait_for::stalled, stalled_ns, 0};
	// The reader makes room a block at a time, the next blocks counting
	// from its last read.
	snd_pcm_uframes_t frames = std::max<snd_pcm_uframes_t>(f.short_of, 1);
	if (f.block > 0)
		frames = (frames + f.block - 1) / f.block * f.block;
	std::int64_t ns = std::max(frames_to_ns(f.rate, frames) - f.silent_ns, min_wait_ns);
	if (f.draining)
		ns = std::min(ns, max_drain_wait_ns);
	if (f.last_wait_ns == 0)
		ns = min_wait_ns;
	else if (f.outpaced)
		ns = std::max(min_fast_wait_ns, f.last_wait_ns / 2);
	else
		ns = std::min(ns, 2 * f.last_wait_ns);
	const std::int64_t late = late_added(f, ns);
	return {wait_for::reader, ns + late, late};
}

void init(waits *w) noexcept
{
	w->timer_fd = -1;
	w->wait_fd = -1;
	w->read_fd = -1;
	w->timer = timer_use::idle;
}

int open(waits *w) noexcept
{
	w->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (w->timer_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create timer fd");
		return err;
	}
	w->wait_fd = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ring{};
	ring.events = EPOLLIN;
	ring.data.fd = w->timer_fd;
	if (w->wait_fd < 0 || epoll_ctl(w->wait_fd, EPOLL_CTL_ADD, w->timer_fd, &ring) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create poll fd");
		return err;
	}
	return 0;
}

int add_write_end(waits *w, int fd) noexcept
{
	epoll_event room{};
	room.data.fd = fd;
	if (epoll_ctl(w->wait_fd, EPOLL_CTL_ADD, fd, &room) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create poll fd");
		return err;
	}
	w->room_watch = false;
	return 0;
}

void close(waits *w) noexcept
{
	snd_pcm_tarnelofifo_close_fd(&w->timer_fd);
	snd_pcm_tarnelofifo_close_fd(&w->wait_fd);
	snd_pcm_tarnelofifo_close_fd(&w->read_fd);
}

bool watch_reads(waits *w, int fd) noexcept
{
	if (w->reads_watched || w->reads_unwatchable || fd < 0)
		return false;
	// Made only once a reader stalls: a user has few inotify instances (128
	// by default), and most streams never need one.
	if (w->read_fd < 0) {
		w->read_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		epoll_event read{};
		read.events = EPOLLIN;
		read.data.fd = w->read_fd;
		if (w->read_fd < 0 || epoll_ctl(w->wait_fd, EPOLL_CTL_ADD, w->read_fd, &read) < 0) {
			snd_pcm_tarnelofifo_close_fd(&w->read_fd);
			w->reads_unwatchable = true;
			return false;
		}
	}
	// The FIFO this PCM writes into, even if its path now names another
	// file. A one-shot watch ends at the first read, so that a reader at
	// its pace again pays nothing for it.
	char path[32];
	(void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	if (inotify_add_watch(w->read_fd, path, IN_ACCESS | IN_ONESHOT) < 0) {
		w->reads_unwatchable = true;
		return false;
	}
	w->reads_watched = true;
	return true;
}

void clear_reads(waits *w) noexcept
{
	if (!w->reads_watched)
		return;
	alignas(inotify_event) char events[4 * (sizeof(inotify_event) + 16)];
	for (;;) {
		const ssize_t n = ::read(w->read_fd, events, sizeof events);
		if (n <= 0)
			return;
		// A one-shot watch that fired, or any that ended, says so last.
		for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
			inotify_event event{};
			std::memcpy(&event, events + at, sizeof event);
			if ((event.mask & IN_IGNORED) != 0)
				w->reads_watched = false;
			at += static_cast<ssize_t>(sizeof event + event.len);
		}
	}
}

std::int64_t now_ns() noexcept
{
	timespec ts{};
	(void)clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail for this clock
	return std::int64_t{ts.tv_sec} * ns_per_s + ts.tv_nsec;
}

std::int64_t frames_to_ns(unsigned int rate, snd_pcm_uframes_t frames) noexcept
{
	return rate == 0 ? 0 : static_cast<std::int64_t>(frames) * ns_per_s / rate;
}

int _snd_pcm_tarnelofifo_set_timer(waits *w, timer_use use, std::int64_t ns) noexcept
{
	// Deadlines are absolute: a wait decided again with the same facts (an
	// application that polls again, a reader that has not moved) comes to
	// the same one, and a timer armed for it and not expired stays as it is.
	const std::int64_t deadline = w->last_call_at + ns;
	if (use == timer_use::armed && w->timer == timer_use::armed && w->deadline == deadline &&
	    deadline > w->last_call_at)
		return 0;
	itimerspec setting{};
	int flags = 0;
	if (use == timer_use::rung) {
		setting.it_value.tv_nsec = 1;
	} else if (use == timer_use::armed) {
		setting.it_value.tv_sec = static_cast<time_t>(deadline / ns_per_s);
		setting.it_value.tv_nsec = static_cast<long>(deadline % ns_per_s);
		flags = TFD_TIMER_ABSTIME;
	}
	// Setting a timer discards the expirations it has counted, so it never
	// needs to be read.
	if (timerfd_settime(w->timer_fd, flags, &setting, nullptr) < 0)
		return -errno;
	w->timer = use;
	w->deadline = deadline;
	return 0;
}

int ring(waits *w) noexcept
{
	return _snd_pcm_tarnelofifo_set_timer(w, timer_use::rung);
}

namespace {
// Whether the write end `fd` wakes the waiter when the reader makes room.
void watch_room(waits *w, int fd, bool on) noexcept
{
	if (w->room_watch == on || fd < 0)
		return;
	epoll_event room{};
	room.events = on ? static_cast<std::uint32_t>(EPOLLOUT) : 0U;
	room.data.fd = fd;
	// The descriptor was added when it was opened; a failure leaves the old
	// interest, and the timer still bounds every wait.
	if (epoll_ctl(w->wait_fd, EPOLL_CTL_MOD, fd, &room) == 0)
		w->room_watch = on;
}
} // namespace

void start(waits *w) noexcept
{
	w->last_wait_ns = 0;
	w->late_ns = 0;
	w->short_since = 0;
	w->outpaced = false;
	w->reader_moved_at = w->last_call_at;
}

void saw_reader(waits *w, std::uint64_t before, std::uint64_t reader) noexcept
{
	if (reader == before)
		return;
	// A reader back from a stall may take what it missed at once: its
	// waits start anew.
	if (w->last_call_at - w->reader_moved_at > stalled_after_ns) {
		w->last_wait_ns = 0;
		w->late_ns = 0;
		w->short_since = 0;
	}
	w->reader_moved_at = w->last_call_at;
}

void timed_out(waits *w, long queued, bool ready) noexcept
{
	w->outpaced = queued == 0;
	if (w->first_wait && !ready) {
		w->short_since = w->last_call_at;
	} else if (w->first_wait) {
		// What a slow wake-up taught once does not stay.
		w->late_ns -= w->late_ns / 16;
	} else if (ready && w->short_since != 0) {
		w->late_ns = std::min(max_late_ns, w->late_added_ns + (w->last_call_at - w->short_since));
	}
	if (ready)
		w->short_since = 0;
}

facts own_facts(const waits *w) noexcept
{
	facts f{};
	f.silent_ns = w->last_call_at - w->reader_moved_at;
	f.last_wait_ns = w->last_wait_ns;
	f.outpaced = w->outpaced;
	f.late_ns = w->late_ns;
	return f;
}

int arm(waits *w, choice c, int fd) noexcept
{
	w->state = c.what;
	watch_room(w, fd, c.what == wait_for::room);
	switch (c.what) {
	case wait_for::now:
		return w->timer == timer_use::rung ? 0 : ring(w);
	case wait_for::application:
		return w->timer == timer_use::idle ? 0 : _snd_pcm_tarnelofifo_set_timer(w, timer_use::idle);
	case wait_for::reader:
		w->last_wait_ns = c.ns;
		break;
	case wait_for::room:
	case wait_for::stalled:
		// The reader's read ends these waits; the timer only bounds them.
		// One armed to expire sooner still does: the wake-up it may cost
		// comes at most once per such bound, where moving it would cost a
		// system call at every wait.
		if (w->timer == timer_use::armed && w->deadline > w->last_call_at &&
		    w->deadline <= w->last_call_at + c.ns)
			return 0;
		break;
	}
	return _snd_pcm_tarnelofifo_set_timer(w, timer_use::armed, c.ns);
}

snd_pcm_uframes_t room_short(const waits *w, snd_pcm_uframes_t buffer_size, snd_pcm_uframes_t avail) noexcept
{
	const snd_pcm_uframes_t need = std::clamp<snd_pcm_uframes_t>(w->avail_min, 1, buffer_size);
	return need > avail ? need - avail : 0;
}

} // namespace tarnelo::waits
