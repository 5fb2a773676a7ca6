// SPDX-License-Identifier: LGPL-2.1-or-later
// The waits: what an application that waits on the PCM polls (one epoll set
// for the PCM's whole life, holding a timer, while the FIFO is full its
// write end, and once a reader has stalled a watch for its reads), the
// timer's use, the reader's pace as measured, and how long a
// wait that nothing in the kernel ends should last. It decides from numbers
// the engine hands it; it never looks at the FIFO itself.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace tarnelo::waits {

enum class reader_pace : std::uint8_t {
	unknown, // not measured yet, or it took nothing
	at_rate, // no more than the stream's rate, as a player or a streaming server
	fast,	 // more: it waits for whatever comes
};

enum class timer_use : std::uint8_t {
	idle,  // disarmed, not readable
	armed, // expires later: a wait with nothing else to wake it
	rung,  // expired: the wait set is ready now
};

struct waits {
	int timer_fd;
	int wait_fd; // the epoll set
	timer_use timer;
	bool room_watch; // the write end is in the wait set
	snd_pcm_uframes_t avail_min;

	bool look_again; // a wait is being decided: looks at the FIFO must be fresh
	bool rang_ready; // the timer was rung because the waiter was ready
	std::int64_t timer_wait_ns; // the last wait on the timer alone
	bool outpaced; // that wait ended with the FIFO empty: the reader waited for us

	std::int64_t reader_moved_at; // when the reader was last seen to have read
	reader_pace pace; // over the last measuring window
	bool taking;	  // the reader has taken some of this stream
	bool waited;	  // a wait on the timer of this stream has ended
	bool pace_settled; // a window has ended, or the reader emptied the FIFO
	std::int64_t pace_mark_at;
	std::uint64_t pace_mark_reader;

	// Since when, and from where, the reader is measured against the rate
	// for the FIFO as room beyond the ring.
	std::int64_t outrun_mark_at;
	std::uint64_t outrun_mark_reader;

	bool handed_over; // frames were handed over since the last wait was set up
	// A reader that takes the stream in blocks makes a period's room later
	// than the rate says: how much later the last periods found it, whether
	// the timer is armed for the first wait of a period, how much of the
	// lateness that wait has, and when it ended short of the room (or 0).
	std::int64_t period_late_ns;
	std::int64_t late_applied_ns;
	bool period_first;
	std::int64_t short_since;
	// The wait set up is for the reader to free a page, and where the reader
	// was then.
	bool page_wait;
	std::uint64_t page_wait_reader;

	// An application that polls the descriptors it fetched once sets up no
	// wait of its own: whether a wait was set up since the last wake-up,
	// whether frames were handed over since then, whether the application
	// was seen to poll without setting one up, and whether the next wait is
	// to be set up at the next look at the position.
	bool set_up;
	bool wrote_since_wake;
	bool polls_unset;
	bool set_up_due;

	// A wait for a stalled reader also ends at its first read: a one-shot
	// inotify watch of the FIFO, made at the first such wait and in the
	// wait set from then on. Whether the watch is set (or the event of its
	// end not read yet), whether a wait since the reader was last seen to
	// read was for a stalled reader, and whether the FIFO cannot be
	// watched.
	int read_fd;
	bool reads_watched;
	bool stall_wait;
	bool reads_unwatchable;

	std::int64_t last_call_at; // the time of the call under way
};

// Descriptors closed.
void init(waits *w) noexcept;
// Creates the timer and the wait set with the timer in it. 0 or a negated
// errno, with a message.
[[nodiscard]] int open(waits *w) noexcept;
// Adds the FIFO's write end to the wait set, not watched yet. 0 or a negated
// errno, with a message.
[[nodiscard]] int add_write_end(waits *w, int fd) noexcept;
void close(waits *w) noexcept;

[[nodiscard]] std::int64_t now_ns() noexcept;
[[nodiscard]] std::int64_t frames_to_ns(unsigned int rate, snd_pcm_uframes_t frames) noexcept;

// Sets the timer to one of its uses, with a first expiry in `ns` for armed.
// 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_set_timer(waits *w, timer_use use, std::int64_t ns = 0) noexcept;
// Expires the timer at once: a write or drain that waits in another thread
// wakes up and looks at the stream again.
[[nodiscard]] int ring(waits *w) noexcept;
// Whether the write end `fd` wakes the waiter when the reader makes room.
void watch_room(waits *w, int fd, bool on) noexcept;

// Ends the next wait at the reader's first read from the FIFO whose write
// end is `fd`, once: true where that is newly set up, false where it was
// already or cannot be (inotify's instances may be used up; the timer
// still ends the wait).
[[nodiscard]] bool watch_reads(waits *w, int fd) noexcept;
// Reads what the watch said since: a wait that ended keeps nothing the
// wait set would wake the next one with.
void clear_reads(waits *w) noexcept;

// A stream is prepared: the waits on the timer start anew.
void prepare(waits *w) noexcept;
// A new stream starts with its reader at `reader`.
void start(waits *w, std::uint64_t reader) noexcept;
// The reader was at `before` and is at `reader` now: measures its pace
// against the stream's rate.
void saw_reader(waits *w, std::uint64_t before, std::uint64_t reader, unsigned int rate,
		unsigned int frame_bytes) noexcept;
// Whether the reader at `reader` has taken far more than the stream's rate
// since the mark, more than a reader at the rate could by taking the
// `held_bytes` the ring and the FIFO hold at once: it outruns the stream.
[[nodiscard]] bool outruns(const waits *w, std::uint64_t reader, unsigned int rate, unsigned int frame_bytes,
			   std::uint64_t held_bytes) noexcept;
// Whether the waits may count on the reader taking the stream at its rate:
// it was measured so, or it has begun to take this stream, a first short
// wait has ended without it emptying the FIFO, and nothing has said
// otherwise yet.
[[nodiscard]] bool paced(const waits *w) noexcept;
// Measures whether the reader outruns the stream anew from `reader`.
void mark_outrun(waits *w, std::uint64_t reader) noexcept;
// A wait on the timer ended with `queued` bytes in the FIFO.
void timed_out(waits *w, long queued) noexcept;

// The frames the application lacks of avail_min free (above the buffer it
// counts as the buffer), or 0.
[[nodiscard]] snd_pcm_uframes_t room_short(const waits *w, snd_pcm_uframes_t buffer_size,
					   snd_pcm_uframes_t avail) noexcept;
// For a reader at the stream's rate and a running stream short of
// `short_of` frames, with `queued` bytes in the FIFO: the time after which
// the room is there, or 0 where the reader's room is to wake the waiter.
[[nodiscard]] std::int64_t paced_wait(const waits *w, snd_pcm_uframes_t short_of, long queued, unsigned int rate,
				      unsigned int frame_bytes) noexcept;
// For a reader at the stream's rate, while the FIFO holds everything
// written (`queued` bytes): the first wait after a hand-over lasts until a
// period's room (`need` frames) is there at the rate, as a card's period
// interrupt would come, and as much later as the reader's blocks made it
// come lately, as long as the FIFO lasts that long; later ones until
// `short_of` frames are. 0 where that does not apply.
[[nodiscard]] std::int64_t period_wait(waits *w, snd_pcm_uframes_t need, snd_pcm_uframes_t short_of, long queued,
				       unsigned int rate, unsigned int frame_bytes) noexcept;
// Arms the timer for a paced wait of `ns`. 0 or a negated errno.
[[nodiscard]] int arm_paced(waits *w, std::int64_t ns) noexcept;
// Arms the timer for the wait period_wait gave. 0 or a negated errno.
[[nodiscard]] int arm_period(waits *w, std::int64_t ns) noexcept;
// A wait on the timer ended, with the waiter `ready` or not: a first wait
// of a period that ended short of the room teaches how late it comes.
void period_woke(waits *w, bool ready) noexcept;
// The wait on the timer alone for `frames` the reader is to take, within
// limits that follow how the last such waits ended.
[[nodiscard]] std::int64_t timer_wait(waits *w, unsigned int rate, snd_pcm_uframes_t frames) noexcept;

} // namespace tarnelo::waits
