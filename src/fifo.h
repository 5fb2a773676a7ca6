// SPDX-License-Identifier: LGPL-2.1-or-later
// The FIFO itself: the read end the PCM holds from open to close (checked,
// locked, one PCM per FIFO), the write end opened at the first start, the
// capacity (chosen, shrunk for a drain or a stalled reader, given back),
// what it holds, and writes that never block and never leave part of a page
// unused where that can be avoided. It also takes bytes back out. It knows
// bytes, not frames: the ledger says what they are.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace tarnelo {

// Closes a descriptor once: closing twice is harmless.
void snd_pcm_tarnelofifo_close_fd(int *fd) noexcept;

namespace fifo {

// A pipe write of at most this many bytes is atomic: it goes in whole or
// fails with EAGAIN. Larger ones may be taken in part.
constexpr int write_chunk_bytes = 4096;
static_assert(write_chunk_bytes <= PIPE_BUF);
constexpr int page_bytes = 4096;

struct pipe {
	char *name; // the configured path
	long long asked_size; // fifo_size, or 0: chosen at each start
	int in_fd;
	// The write end is opened at the first start, so that a PCM that is
	// only probed (opened, given parameters, closed) never shows a reader
	// an end of file.
	int out_fd;
	dev_t dev;
	ino_t ino;
	int capacity; // in bytes
	int resting_capacity; // before a drain or a stalled reader shrank it, or 0

	bool full; // the last write filled it: wait for room
	// Its last page as our writes left it: the bytes in it (0 when it is
	// full), and whether it is known to be empty, so that the next write
	// starts a page of its own.
	unsigned int page_fill;
	bool known_empty;

	// What it held, read out to take bytes back.
	unsigned char *sink;
	std::size_t sink_bytes;

	// Whether it is still the FIFO at its path, as far as known: once it is
	// gone, the PCM plays no more.
	bool gone;
	// Whether its reader has read since the stream started, and whether the
	// user was told that playback waits for one.
	bool read_since_start;
	bool told_no_reader;
	// Since when its reader has left the bytes it holds untaken (0: it took
	// some, or found none, at the last look), and when the path was last
	// looked at for it.
	std::int64_t held_since;
	std::int64_t looked_up_at;

	// The last look at what it holds: the bytes, when, and how much had
	// been written then.
	long last_queued;
	std::int64_t queued_at;
	std::uint64_t queued_written;
};

// Descriptors closed, nothing owned.
void init(pipe *f) noexcept;
// Opens the read end of the FIFO at f->name and checks it: a FIFO that no
// other user can have planted for us, writable by us, not in use by another
// PCM, with the asked size. 0 or a negated errno, with a message.
[[nodiscard]] int open(pipe *f, bool trace) noexcept;
// Whether a file of `owner` in a folder may have been planted there by
// another user for `user` to open: the folder is world-writable and sticky
// (as /tmp), and the file is neither the user's nor the folder owner's.
[[nodiscard]] bool planted(mode_t folder_mode, uid_t folder_owner, uid_t owner, uid_t user) noexcept;
// Whether the FIFO is still the one its path names: not removed, moved
// away or replaced by another file.
[[nodiscard]] bool at_path(const pipe *f) noexcept;
// Opens the write end, non-blocking, through the read end. 0 or a negated
// errno, with a message.
[[nodiscard]] int open_write_end(pipe *f) noexcept;
// Gives back the size a drain took, frees what it owns and closes both ends.
void close(pipe *f) noexcept;

// The largest run of whole frames that one atomic write can carry.
[[nodiscard]] int _snd_pcm_tarnelofifo_chunk_size(unsigned int frame_bytes) noexcept;

// Bytes it holds that its reader has not consumed, or a negated errno.
[[nodiscard]] long queued(const pipe *f) noexcept;

// Looks this close together are one: alsa-lib asks for the position
// several times per wake-up and per hand-over, and the reader's place then
// lags by at most this, far less than a card's position between two of its
// period interrupts.
constexpr std::int64_t recent_look_ns = 100'000;

// How recent a look at what it holds must be.
enum class look_use : std::uint8_t {
	fresh,	 // the reader's place now: a delay, a start, a wake-up
	recent,	 // the last look again, if recent and nothing was written since
	settled, // the last look again, if recent, with what was written since
};
struct seen {
	long bytes; // or a negated errno
	bool fresh; // looked at now, rather than the last look again
};
// A look at what it holds: the bytes, when (0: none to serve again), and
// how much had been written then.
struct last_look {
	long bytes;
	std::int64_t at;
	std::uint64_t written;
};
// What the last look shows at `now`, with `written` bytes written in all,
// into a FIFO of `capacity` bytes, as look() below serves it: the most it
// holds, or -1 where a fresh look is needed.
[[nodiscard]] long reuse(const last_look &last, std::int64_t now, std::uint64_t written, long capacity, look_use use,
			 long room_needed) noexcept;
// What it holds, at most, at `now` with `written` bytes written in all.
// Unless a fresh look is asked for, a look taken within recent_look_ns
// serves again: as it was while nothing was written since, and, where the
// caller's answer cannot depend on what the reader did since (settled),
// with what was written since added, as long as that leaves `room_needed`
// bytes free (a write that a fresh look would let go in whole gets one).
// The reader only takes bytes out, so neither the room nor the reader's
// place is ever overstated. alsa-lib asks for the position several times
// per hand-over and per wake-up.
[[nodiscard]] seen look(pipe *f, std::int64_t now, std::uint64_t written, look_use use, long room_needed = 0) noexcept;
// The next look is a fresh one: a wake-up, or a wait that watches the
// reader's reads, must see the reader's place now.
void forget_look(pipe *f) noexcept;

// The room in which one write carries `bytes` whole, whatever page the
// FIFO's last bytes left partly used: the bytes and a page.
[[nodiscard]] constexpr long room_for_one_write(std::uint64_t bytes) noexcept
{
	return static_cast<long>(bytes) + page_bytes;
}

// The room below which a hand-over of `bytes` takes a fresh look first: a
// write the kernel takes whole or not at all needs no more than its bytes
// (if it is refused, that costs what the look would have), a larger one
// the room in which it goes in whole.
[[nodiscard]] constexpr long room_worth_a_look(std::uint64_t bytes) noexcept
{
	return bytes <= static_cast<std::uint64_t>(write_chunk_bytes) ? static_cast<long>(bytes)
								       : room_for_one_write(bytes);
}

// Writes up to `bytes`: the count it took, 0 when it is full, or a negated
// errno.
[[nodiscard]] ssize_t write(pipe *f, const void *buf, std::size_t bytes) noexcept;
// How much of `want` bytes (whole frames of `frame_bytes`) one write should
// carry with about `room` bytes free, so that no page is left partly used.
[[nodiscard]] std::size_t write_size(const pipe *f, std::size_t want, long room, unsigned int frame_bytes) noexcept;
// A look found `queued` bytes: room for a write is certain once two pages'
// worth has been read.
void saw_room(pipe *f, long queued) noexcept;
// After a write, with about `room` bytes left: less than a page means every
// page is in use.
void note_room(pipe *f, long room) noexcept;
// Reads out everything it holds into the sink: the bytes taken, or a
// negated errno. It is empty then.
[[nodiscard]] long read_out(pipe *f) noexcept;

// The capacity a stream of `ring_bytes` gets, unless one was asked for.
void fit(pipe *f, long ring_bytes) noexcept;
// Shrinks it to the fewest pages that hold what it had at the last look:
// whether it is full now.
[[nodiscard]] bool shrink_to_content(pipe *f) noexcept;
// Gives back the size a drain or a stalled reader took from it.
void unshrink(pipe *f) noexcept;

} // namespace fifo
} // namespace tarnelo
