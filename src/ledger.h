// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream's ledger: where everything is, in two kinds of coordinates.
// Positions count frames as alsa-lib does, wrapping at the boundary; byte
// counts are in the FIFO's own coordinates, every byte written less the
// bytes taken back out again unread, and never wrap. The ledger knows where
// the reader is, which frame it is in, where a cut may go, and what a
// rewind, a reset, a stop and a pause do to the coordinates.
// Pure arithmetic: no system call and no alsa-lib call. The engine looks at
// the FIFO and hands the ledger what it found.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace tarnelo::ledger {

// The largest frame: 16 channels of 64-bit samples.
constexpr unsigned int max_frame_bytes = 128;

struct ledger {
	unsigned int frame_bytes;
	snd_pcm_uframes_t buffer_size;
	snd_pcm_uframes_t boundary;

	// The reported position: frames the reader has consumed, or -errno.
	snd_pcm_sframes_t ptr;
	// alsa-lib's hardware position as the pointer callback last reported it,
	// and the application's as the last look at it saw it.
	snd_pcm_uframes_t reported;
	snd_pcm_uframes_t followed_appl;
	// Frames handed over by the transfer under way: alsa-lib moves its
	// application position only once the callback returns.
	snd_pcm_uframes_t pending;

	bool streaming; // started since the last prepare
	snd_pcm_uframes_t sent; // frames handed to the FIFO (some bytes may wait in tail)
	snd_pcm_uframes_t stream_base; // the frame whose first byte is at stream_origin
	std::uint64_t written;
	std::uint64_t lead_origin;   // where this stream's lead-in begins
	std::uint64_t stream_origin; // where its frame stream_base begins
	std::uint64_t lead_left;     // bytes of the lead-in still to write

	// A frame that a write put into the FIFO only in part: its tail_len
	// bytes, of which tail_done are in. The rest is written before anything
	// else, even when the next stream has another format, so the reader only
	// ever sees whole frames in sequence.
	unsigned char tail[max_frame_bytes];
	unsigned int tail_len;
	unsigned int tail_done;

	std::uint64_t reader_seen; // where the reader was at the last look

	// The reader's block, the card's hardware FIFO: how far the reader's
	// consumption ran ahead of the stream's rate between two looks, the most
	// in the current window and in the one before it (bytes). The position
	// runs ahead of what the reader consumed by at most this much.
	std::uint64_t block_now;
	std::uint64_t block_before;
	std::int64_t block_window_at;
	std::int64_t look_at; // when reader_seen was seen, or 0 before the first look
	// The most the block may be, in frames: the FIFO's room beyond the ring,
	// and at least the ring.
	snd_pcm_uframes_t block_most;

	bool foreign; // bytes of another writer were found in the FIFO
};

// Frames from `from` forward to `to`, positions wrapping at the boundary.
[[nodiscard]] snd_pcm_uframes_t between(const ledger *l, snd_pcm_uframes_t from, snd_pcm_uframes_t to) noexcept;
[[nodiscard]] snd_pcm_uframes_t forward(const ledger *l, snd_pcm_uframes_t pos, snd_pcm_uframes_t frames) noexcept;

// The application's position, with the frames of a transfer under way.
[[nodiscard]] snd_pcm_uframes_t appl(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;
// Frames the application wrote that are not in the FIFO yet (0 while a
// rewind has taken the application behind what was sent).
[[nodiscard]] snd_pcm_uframes_t unsent(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;
[[nodiscard]] unsigned int tail_left(const ledger *l) noexcept;
// Whether the FIFO has everything: the frames written, the rest of a split
// frame and the lead-in.
[[nodiscard]] bool all_sent(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;
// Where the next byte goes once the rest of a split frame is in.
[[nodiscard]] std::uint64_t end(const ledger *l) noexcept;
// Where the stream's position `pos` is in the FIFO's coordinates (while it
// is not behind the stream's origin).
[[nodiscard]] std::uint64_t pos_at(const ledger *l, snd_pcm_uframes_t pos) noexcept;
// Where what a position counts as played ends in the FIFO's coordinates: 0
// for the stream's base, whose lead-in nobody was told is played.
[[nodiscard]] std::uint64_t played_to(const ledger *l, snd_pcm_uframes_t pos) noexcept;

// Where the reader is, given the bytes the FIFO holds.
[[nodiscard]] std::uint64_t reader_at(const ledger *l, std::uint64_t queued) noexcept;
// How many of `bytes` found in the FIFO cannot be this stream's: its reader
// only ever takes bytes out. 0 when all can.
[[nodiscard]] std::uint64_t foreign_bytes(const ledger *l, std::uint64_t bytes) noexcept;
// Whatever the FIFO holds now counts as what an earlier stream left.
void adopt(ledger *l, std::uint64_t queued) noexcept;

// The most the reader's block may be, for a FIFO of `capacity` bytes.
void fit_block(ledger *l, long capacity) noexcept;
// The start of a stream at the reported position: the rest of a split
// frame goes first, then `lead_in_bytes` of silence, then the frames.
void start(ledger *l, std::uint64_t lead_in_bytes, std::int64_t now) noexcept;
// Lets the stream go on from `pos` after everything the FIFO holds now.
void restart_at(ledger *l, snd_pcm_uframes_t pos, std::int64_t now) noexcept;

// The FIFO took `bytes` more: every write, whatever it carried.
void wrote(ledger *l, std::uint64_t bytes) noexcept;
// A write took `bytes` of the frames from `sent` on, whose bytes are at
// `from`: the frames it moved (a split one included, whose rest is kept)
// and whether it split one.
struct took {
	snd_pcm_uframes_t frames;
	bool split;
};
[[nodiscard]] took wrote_frames(ledger *l, std::uint64_t bytes, const unsigned char *from) noexcept;
// The bytes a write of the split frame's rest took, and of the lead-in.
void wrote_tail(ledger *l, unsigned int bytes) noexcept;
void wrote_lead_in(ledger *l, std::uint64_t bytes) noexcept;
// A format without a silence gets no lead-in.
void skip_lead_in(ledger *l) noexcept;

// A cut takes everything the reader has not consumed out of the FIFO (it
// held `taken` bytes) and puts back what comes before the cut: from
// `keep_to` on (a frame boundary of this stream), but never before the
// position alsa-lib has (it was told those frames are played, and the
// application may have written over them in the ring), never inside the
// reader's frame (the cut moves to the end of the frame it is in) nor inside
// what an earlier stream left (the cut moves past it), but for a cut at
// split_frame_start. The bytes to put back, which the caller writes;
// `written` is the reader's position then.
[[nodiscard]] std::uint64_t cut(ledger *l, std::uint64_t keep_to, std::uint64_t taken) noexcept;
// After a cut (`written` was `before`), the stream goes on from the first
// frame no longer in the FIFO (the lead-in's rest first, if the cut took
// part of it); frames before it that the application writes again count as
// played.
void resend_from_cut(ledger *l, std::uint64_t before) noexcept;
// Where a cut that leaves only the rest of the split frame goes: the frame
// leaves the FIFO, unless the reader is inside it.
[[nodiscard]] std::uint64_t split_frame_start(const ledger *l) noexcept;

// What moving alsa-lib's positions without a callback (snd_pcm_rewind,
// snd_pcm_reset) asks of the FIFO.
enum class move : std::uint8_t {
	none,	// nothing taken back
	reset,	// alsa-lib's position is not the one reported: drop what is unread, go on from it
	rewind, // the application went back over frames sent
};
[[nodiscard]] move classify(const ledger *l, snd_pcm_uframes_t hw_ptr, snd_pcm_uframes_t appl_ptr) noexcept;
// For a rewind over frames in the FIFO, with the reader at `reader`: whether
// the stream starts again behind the reader's frame (a target beyond
// anything the stream had), or else where the cut keeps the stream to.
struct rewind_cut {
	bool restart;
	std::uint64_t keep_to;
};
[[nodiscard]] rewind_cut rewind(const ledger *l, snd_pcm_uframes_t appl_ptr, std::uint64_t reader) noexcept;

// A rewind before the start: nothing is in the FIFO, the frames go again
// from the application's position.
void rewind_unsent(ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;

// The most frames the application's position may be ahead of the stream's
// base: the ring, and the most the reader's block may be before it.
[[nodiscard]] snd_pcm_uframes_t span(const ledger *l) noexcept;

// The reader is at `reader` at `now`: what it took since the last look
// beyond what the stream's `rate` gives in that time is its block, the most
// of the last two windows of block_window_ns.
constexpr std::int64_t block_window_ns = 250'000'000;
void saw_reader(ledger *l, std::uint64_t reader, std::int64_t now, unsigned int rate) noexcept;
// The reader's block in bytes, at most block_most frames: the FIFO's room
// beyond the ring, so that a reader faster than the rate fills the FIFO and
// its reads wake the writer (a page less for a reader of less than a page).
// And in the frames it touches, at most the ring.
[[nodiscard]] std::uint64_t block_bytes(const ledger *l) noexcept;
[[nodiscard]] snd_pcm_uframes_t block(const ledger *l) noexcept;

// Takes the reader's place as the truth: the position is what it has
// consumed and at most its block more, never past what the FIFO has whole,
// never past the application and never back.
void set_reader(ledger *l, std::uint64_t reader, snd_pcm_uframes_t appl_ptr) noexcept;
// After a write, with the reader where the last look saw it: the position
// set_reader gives there. What the reader's block covers is played as soon
// as it is written, so a block that covers all of it makes the position all
// that was sent, with no more to work out.
void settle(ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;
// A drain lasts until the reader has everything, the lead-in and what an
// earlier stream left included, even when that is all there is: while
// `unread`, the position is held one frame short of the application's.
void hold_drain(ledger *l, snd_pcm_uframes_t appl_ptr, bool unread) noexcept;
// Whether a draining stream has played everything.
[[nodiscard]] bool drained(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept;

// The frames written that the reader has not consumed: those between the
// position and the application, and what plays before them: while
// streaming, what is left of the lead-in or of an earlier stream; before the
// start, `queued` (what the FIFO holds), the rest of a split frame and the
// lead-in of `lead_in_frames`.
[[nodiscard]] snd_pcm_uframes_t delay(const ledger *l, snd_pcm_uframes_t appl_ptr, std::uint64_t queued,
				      snd_pcm_uframes_t lead_in_frames) noexcept;

} // namespace tarnelo::ledger
