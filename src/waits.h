// SPDX-License-Identifier: LGPL-2.1-or-later
// The waits: what an application that waits on the PCM polls (one epoll set
// for the PCM's whole life, holding a timer, while the FIFO is full its
// write end, and once a reader has stalled a watch for its reads), and what
// the waiter waits for. It decides from numbers the engine hands it; it
// never looks at the FIFO itself.
//
// A waiter that is not ready waits for the reader to consume what it lacks,
// as a card's period interrupt comes when its DMA has fetched a period.
// The one state is what it waits for; choose() picks it from the facts:
//
//   facts                                       state        what wakes it
//   ready                                       now          the timer, rung
//   the stream does not move (prepared with a   application  the application's own
//     full ring, paused, stopped, ended)                     calls, which ring it
//     (a drain that does not move: now)
//   the FIFO is full                            room         the reader's read (POLLOUT), or
//                                                            the timer, when it would stall
//                                                            and as long as it stalled
//   the reader took nothing for stalled_after   stalled      the reader's first read, or
//                                                            the timer, as long as it stalled
//     (the timer of a stalled reader's wait lets the engine see a FIFO that
//     went away with its reader)
//     (the engine shrinks the FIFO to pages it fills, and waits for room there instead;
//     where it cannot, a one-shot inotify watch sees the read)
//   otherwise: the FIFO holds all that was      reader       the timer, when the reader at
//     sent, and nothing in the kernel signals                the stream's rate has taken it,
//     the reader's reads                                     in whole blocks from its last read
//
// A reader wait that ended with the FIFO empty found the reader waiting for
// the writer: the next one is half as long (a reader faster than the rate);
// otherwise each may be twice the last, up to the rate's time. A reader that
// takes the stream in blocks makes the room later than the rate says: the
// first wait after a write lasts as much longer as the room came late after
// the last ones, as a card's period interrupt comes once, while the FIFO
// keeps at least half of what it holds for the reader.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace tarnelo::waits {

enum class wait_for : std::uint8_t {
	now,
	application,
	room,
	stalled,
	reader,
};

enum class timer_use : std::uint8_t {
	idle,  // disarmed, not readable
	armed, // expires later: a wait with nothing else to wake it
	rung,  // expired: the wait set is ready now
};

// What the choice of a wait depends on.
struct facts {
	bool ready;
	bool moving;	// running or draining, with a position
	bool fifo_full; // the FIFO takes nothing until its reader reads
	bool draining;
	snd_pcm_uframes_t short_of; // frames the reader has to take
	snd_pcm_uframes_t block;    // the reader's block
	unsigned int rate;
	std::int64_t silent_ns;	   // since the reader last took anything
	std::int64_t last_wait_ns; // the last reader wait of this stream, or 0
	bool outpaced;		   // it ended with the FIFO empty
	bool first;		   // the first wait since the application's last write
	std::int64_t late_ns;	   // how late the room came after such waits
	std::int64_t lasts_ns;	   // what the FIFO holds, at the rate
};

struct choice {
	wait_for what;
	std::int64_t ns;	// the timer, for room, stalled and reader
	std::int64_t late_ns;	// of which added for a reader of blocks
};

// A reader that has taken nothing for this long has stalled: readers at real
// time take blocks of up to 125 ms, nothing in between.
constexpr std::int64_t stalled_after_ns = 250'000'000;
// A stalled reader's wait lasts as long as it has stalled, up to this:
// alsa-lib starts a wait's timeout again at every wake-up, so that a timed
// wait still ends.
constexpr std::int64_t max_stalled_wait_ns = 2'000'000'000;
// The first reader wait of a stream, and the shortest after one that ended
// without the room: the reader may take everything at once.
constexpr std::int64_t min_wait_ns = 2'000'000;
// The most a first wait learns to add: the longest blocks readers at real
// time take.
constexpr std::int64_t max_late_ns = 125'000'000;
// The shortest wait for a reader that empties the FIFO faster than the rate.
constexpr std::int64_t min_fast_wait_ns = 50'000;
// A drain looks for its end at least this often.
constexpr std::int64_t max_drain_wait_ns = 25'000'000;
static_assert(min_fast_wait_ns < min_wait_ns && min_wait_ns < max_drain_wait_ns);
static_assert(max_drain_wait_ns < stalled_after_ns && stalled_after_ns < max_stalled_wait_ns);

[[nodiscard]] choice choose(const facts &f) noexcept;

struct waits {
	int timer_fd;
	int wait_fd; // the epoll set
	timer_use timer;
	std::int64_t deadline; // of the timer armed last, on the monotonic clock
	bool room_watch; // the write end is in the wait set
	snd_pcm_uframes_t avail_min;

	wait_for state;		    // the wait set up last
	std::int64_t last_wait_ns;  // the last reader wait of this stream
	bool outpaced;		    // it ended with the FIFO empty
	std::int64_t reader_moved_at; // when the reader was last seen to have read
	// How late the room came after a first wait, what the last first wait
	// added for it, whether the wait set up is a first one, and since when
	// the waiter has found its room short after one (or 0).
	std::int64_t late_ns;
	std::int64_t late_added_ns;
	bool first_wait;
	std::int64_t short_since;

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
	// end not read yet), and whether the FIFO cannot be watched.
	int read_fd;
	bool reads_watched;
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

// Sets up the wait chosen, with `fd` the FIFO's write end. 0 or a negated
// errno.
[[nodiscard]] int arm(waits *w, choice c, int fd) noexcept;

// Ends the next wait at the reader's first read from the FIFO whose write
// end is `fd`, once: true where that is newly set up, false where it was
// already or cannot be (inotify's instances may be used up; the timer
// still ends the wait).
[[nodiscard]] bool watch_reads(waits *w, int fd) noexcept;
// Reads what the watch said since: a wait that ended keeps nothing the
// wait set would wake the next one with.
void clear_reads(waits *w) noexcept;

// A new stream starts: its waits start anew.
void start(waits *w) noexcept;
// The reader was at `before` and is at `reader` now.
void saw_reader(waits *w, std::uint64_t before, std::uint64_t reader) noexcept;
// A wait on the timer for the reader ended with `queued` bytes in the FIFO,
// the waiter `ready` or not.
void timed_out(waits *w, long queued, bool ready) noexcept;
// The facts of the waits' own: how long the reader has been silent, and
// the last reader wait.
[[nodiscard]] facts own_facts(const waits *w) noexcept;

// The frames the application lacks of avail_min free (above the buffer it
// counts as the buffer), or 0.
[[nodiscard]] snd_pcm_uframes_t room_short(const waits *w, snd_pcm_uframes_t buffer_size,
					   snd_pcm_uframes_t avail) noexcept;

} // namespace tarnelo::waits
