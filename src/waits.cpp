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
using fifo::page_bytes;

constexpr std::int64_t ns_per_s = 1'000'000'000;

// While the FIFO holds everything the application wrote, nothing in the
// kernel signals the reader's progress: a waiter looks again after the time
// the reader needs at the stream's rate, within these limits.
// A reader faster than the rate (a recorder, a converter) empties the FIFO
// during such a wait; the waits then get shorter, down to the second limit.
constexpr std::int64_t min_wait_ns = 2'000'000;
constexpr std::int64_t min_fast_wait_ns = 200'000;
constexpr std::int64_t max_wait_ns = 25'000'000;
// A reader that has taken nothing for longer than the first figure gets
// waits as long as it has stalled, up to the second: alsa-lib starts a
// wait's timeout again at every wake-up, so that a timed wait with a stalled
// reader still ends.
constexpr std::int64_t stalled_after_ns = 100'000'000;
constexpr std::int64_t max_stalled_wait_ns = 2'000'000'000;
// The reader's pace is measured over windows of this length; up to the
// factor below the rate (plus one page) it counts as taking the stream at
// its rate. Readers at real time take blocks of 10 to 125 ms.
constexpr std::int64_t pace_window_ns = 200'000'000;
constexpr std::int64_t paced_factor_percent = 125;
// A reader that takes more than this many times the rate (and two pages)
// within the shorter window is fast without waiting for the longer one.
constexpr std::int64_t fast_window_ns = 20'000'000;
constexpr std::uint64_t fast_factor = 2;
// A paced wait ends this much later than the rate says (at least the first
// figure), since readers take whole blocks; the FIFO must hold the second
// part of its content more than the wait takes, or the reader could find it
// empty (PacedReader.NeverFindsTheFifoEmpty fails with waits three times as
// long).
constexpr std::int64_t paced_slack_ns = 2'000'000;
constexpr int paced_slack_divisor = 8;
constexpr int paced_margin_divisor = 4;
// A reader outruns the stream once it has taken more than this many times
// the rate, and more than all the ring and the FIFO hold, over at least this
// long. A reader at the rate takes no more than the rate and what is there,
// however large its blocks, over any time; the window only has to be long
// enough that the rate counts. Until then the FIFO is no larger than the
// ring needs, and the writer of a reader that takes everything at once waits
// for every ring's worth: with a window of 20 ms, a stream of 64 MiB spent
// 40 of its 64 ms there.
constexpr std::int64_t outrun_window_ns = 5'000'000;
constexpr std::uint64_t outrun_factor = 2;
// A period's room comes later than the rate says by up to one of the
// reader's blocks: the longest blocks readers at real time take.
constexpr std::int64_t max_period_late_ns = 125'000'000;
constexpr std::int64_t period_late_decay = 16;
constexpr std::int64_t stalled_paced_after_ns = 2 * max_period_late_ns;

// Readers at real time take nothing between their blocks; one that took
// nothing for longer than two of the longest has stalled.
[[nodiscard]] bool silent_past_blocks(const waits *w) noexcept
{
	return w->last_call_at - w->reader_moved_at > stalled_paced_after_ns;
}
} // namespace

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
	itimerspec setting{};
	if (use == timer_use::rung)
		setting.it_value.tv_nsec = 1;
	else if (use == timer_use::armed) {
		setting.it_value.tv_sec = static_cast<time_t>(ns / ns_per_s);
		setting.it_value.tv_nsec = static_cast<long>(ns % ns_per_s);
	}
	// Setting a timer discards the expirations it has counted, so it never
	// needs to be read.
	if (timerfd_settime(w->timer_fd, 0, &setting, nullptr) < 0)
		return -errno;
	w->timer = use;
	return 0;
}

int ring(waits *w) noexcept
{
	return _snd_pcm_tarnelofifo_set_timer(w, timer_use::rung);
}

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

void prepare(waits *w) noexcept
{
	w->timer_wait_ns = 0;
	w->outpaced = false;
	w->period_late_ns = 0;
	w->late_applied_ns = 0;
	w->period_first = false;
	w->short_since = 0;
}

void start(waits *w, std::uint64_t reader) noexcept
{
	w->reader_moved_at = w->pace_mark_at = w->last_call_at;
	w->pace_mark_reader = reader;
	w->pace = reader_pace::unknown;
	w->taking = false;
	w->waited = false;
	w->pace_settled = false;
	w->stall_wait = false;
	mark_outrun(w, reader);
}

// Until the first window ends (200 ms), a reader at real time got the
// timer's waits for the frames the waiter lacked: a reader of 20 ms blocks
// left a writer of 4 KiB periods waking every 2.7 ms between blocks, 27
// wake-ups more in the first 250 ms than in any later 250 ms of a stream.
// A reader that takes everything at once outruns the stream within 5 ms,
// or empties the FIFO within a wait, and is then measured as it is. The
// first wait stays the timer's short one even so: a reader that shares the
// writer's CPU takes nothing while the writer runs, and empties the FIFO
// as soon as it sleeps (aplay's 125 ms periods left such a writer asleep
// for a whole period at a stream's start, in half the runs).
bool paced(const waits *w) noexcept
{
	// For a stalled reader the waits at the rate would wake the writer
	// every few milliseconds for nothing (140 times a second with 5 ms
	// periods), and not at its first read.
	if (silent_past_blocks(w))
		return false;
	return w->pace == reader_pace::at_rate ||
	       (w->pace == reader_pace::unknown && w->taking && w->waited && !w->pace_settled);
}

void mark_outrun(waits *w, std::uint64_t reader) noexcept
{
	w->outrun_mark_at = w->last_call_at;
	w->outrun_mark_reader = reader;
}

bool outruns(const waits *w, std::uint64_t reader, unsigned int rate, unsigned int frame_bytes,
	     std::uint64_t held_bytes) noexcept
{
	const std::int64_t window = w->last_call_at - w->outrun_mark_at;
	if (window < outrun_window_ns || reader <= w->outrun_mark_reader)
		return false;
	const auto at_rate = static_cast<std::uint64_t>(window / 1000) * rate * frame_bytes / 1'000'000;
	return reader - w->outrun_mark_reader > outrun_factor * at_rate + held_bytes;
}

void saw_reader(waits *w, std::uint64_t before, std::uint64_t reader, unsigned int rate,
		unsigned int frame_bytes) noexcept
{
	if (reader != before) {
		// A reader back from a stall may take what it missed at once, and
		// its pace and lateness measured over the stall say nothing of it:
		// found at its pace and late by a block, it had the FIFO emptied
		// and then waited a quarter of a second for the writer's next
		// wait. It is measured anew, on the timer's short waits. (Looks
		// more than the stall's limit apart, a period's for long periods,
		// say nothing of a stall, and readers at real time take nothing
		// between blocks for up to twice that.)
		if (w->stall_wait && silent_past_blocks(w)) {
			w->pace = reader_pace::unknown;
			w->pace_settled = true;
			w->pace_mark_at = w->last_call_at;
			w->pace_mark_reader = before;
			w->timer_wait_ns = 0;
			w->period_late_ns = 0;
			w->short_since = 0;
		}
		w->reader_moved_at = w->last_call_at;
		w->taking = true;
		w->stall_wait = false;
	}
	const std::int64_t window = w->last_call_at - w->pace_mark_at;
	if (window < fast_window_ns || reader < w->pace_mark_reader)
		return;
	const std::uint64_t taken = reader - w->pace_mark_reader;
	const auto at_rate = static_cast<std::uint64_t>(window / 1000) * rate * frame_bytes / 1'000'000;
	const std::uint64_t paced_most = at_rate * paced_factor_percent / 100 + page_bytes;
	// Far more than the rate tells at once; the rate itself only over a
	// window long enough to even out the reader's blocks.
	const bool far_more = taken > fast_factor * at_rate + 2 * page_bytes;
	if (far_more || window >= pace_window_ns) {
		w->pace = taken == 0		? reader_pace::unknown
			  : taken <= paced_most ? reader_pace::at_rate
						: reader_pace::fast;
		w->pace_mark_at = w->last_call_at;
		w->pace_mark_reader = reader;
		w->pace_settled = true;
	}
}

void timed_out(waits *w, long queued) noexcept
{
	w->waited = true;
	w->outpaced = queued == 0;
	if (w->outpaced && w->pace == reader_pace::at_rate)
		w->pace = reader_pace::unknown;
	if (w->outpaced)
		w->pace_settled = true;
}

snd_pcm_uframes_t room_short(const waits *w, snd_pcm_uframes_t buffer_size, snd_pcm_uframes_t avail) noexcept
{
	const snd_pcm_uframes_t need = std::clamp<snd_pcm_uframes_t>(w->avail_min, 1, buffer_size);
	return need > avail ? need - avail : 0;
}

// A wait for room in a full FIFO wakes at every page the reader frees. A
// reader that takes the stream at its rate frees them at the rate, so while
// the FIFO holds enough, the timer wakes the writer once, when its room is
// there.
std::int64_t paced_wait(const waits *w, snd_pcm_uframes_t short_of, long queued, unsigned int rate,
			unsigned int frame_bytes) noexcept
{
	if (!paced(w) || queued <= 0)
		return 0;
	if (short_of * frame_bytes < 2 * page_bytes)
		return 0;
	const std::int64_t wait = frames_to_ns(rate, short_of);
	const std::int64_t lasts = frames_to_ns(rate, static_cast<snd_pcm_uframes_t>(queued) / frame_bytes);
	const std::int64_t late = std::max(paced_slack_ns, wait / paced_slack_divisor);
	if (wait + late > lasts - lasts / paced_margin_divisor)
		return 0;
	return wait + late;
}

// The reader takes the stream in blocks (10 to 125 ms): a wait for the
// rate's estimate of the room found it missing until the block came, at 2.7
// wake-ups per 4 KiB period with a reader of 20 ms blocks. A period that
// does not end on a block's end found it short still, and cost a second
// wake-up each: with 20 ms blocks and 50 ms periods, 30 wake-ups a second
// where 20 do. The first wait of a period is as much later as the last
// ones found the room late.
std::int64_t period_wait(waits *w, snd_pcm_uframes_t need, snd_pcm_uframes_t short_of, long queued,
			 unsigned int rate, unsigned int frame_bytes) noexcept
{
	const bool first = w->handed_over;
	w->handed_over = false;
	w->period_first = false;
	if (!paced(w) || queued <= 0 || short_of == 0)
		return 0;
	const std::int64_t wait = frames_to_ns(rate, first ? std::max(need, short_of) : short_of);
	const std::int64_t lasts = frames_to_ns(rate, static_cast<snd_pcm_uframes_t>(queued) / frame_bytes);
	// Later than a card's interrupt by little: what the reader has not got
	// by then comes with a second, short wait, and a writer woken late
	// leaves the ring short, so that a stop would keep more than a card's.
	const std::int64_t late = paced_slack_ns;
	if (wait + late > lasts - lasts / paced_margin_divisor)
		return 0;
	// Later by what the reader's blocks made it late, while the FIFO keeps
	// at least half of what it holds: a reader of blocks takes a whole one
	// at once (a ring of 20 ms into a reader of 10 ms blocks ran dry with a
	// quarter).
	w->period_first = first;
	if (!first)
		return wait + late;
	w->late_applied_ns = std::clamp(lasts / 2 - wait - late, std::int64_t{0}, w->period_late_ns);
	return wait + late + w->late_applied_ns;
}

int arm_paced(waits *w, std::int64_t ns) noexcept
{
	w->period_first = false;
	return arm_period(w, ns);
}

int arm_period(waits *w, std::int64_t ns) noexcept
{
	w->timer_wait_ns = 0;
	return _snd_pcm_tarnelofifo_set_timer(w, timer_use::armed, ns);
}

void period_woke(waits *w, bool ready) noexcept
{
	if (w->period_first && !ready)
		w->short_since = w->last_call_at;
	else if (w->period_first)
		// What a stall or a slow wake-up taught once does not stay: the
		// lateness shrinks while the room is there, and a period that finds
		// it short again learns it anew.
		w->period_late_ns -= w->period_late_ns / period_late_decay;
	else if (ready && w->short_since != 0)
		w->period_late_ns =
			std::min(max_period_late_ns, w->late_applied_ns + (w->last_call_at - w->short_since));
	if (ready)
		w->short_since = 0;
	w->period_first = false;
}

std::int64_t timer_wait(waits *w, unsigned int rate, snd_pcm_uframes_t frames) noexcept
{
	w->period_first = false;
	std::int64_t ns = std::clamp(frames_to_ns(rate, frames), min_wait_ns, max_wait_ns);
	// The first wait of a stream whose reader is not measured yet is short:
	// the waits only halve, and a reader that takes everything at once left
	// the writer asleep for a period and then half of one, and so on.
	if (w->timer_wait_ns == 0 && w->pace == reader_pace::unknown)
		ns = min_wait_ns;
	const std::int64_t stalled = w->last_call_at - w->reader_moved_at;
	w->stall_wait = stalled > stalled_after_ns;
	// The waits after a stall go on from those before it: halved from a
	// stall's second, for a reader that empties the FIFO when it reads
	// again, they left it without audio for half a second.
	if (w->stall_wait)
		return std::min(max_stalled_wait_ns, stalled);
	if (w->timer_wait_ns != 0)
		ns = w->outpaced ? std::max(min_fast_wait_ns, w->timer_wait_ns / 2) : std::min(ns, 2 * w->timer_wait_ns);
	w->timer_wait_ns = ns;
	return ns;
}

} // namespace tarnelo::waits
