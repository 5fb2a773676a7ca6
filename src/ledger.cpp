// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ledger.h"

#include <algorithm>
#include <cstring>

namespace tarnelo::ledger {
namespace {
// A pipe's page, the unit its reads free room in.
constexpr long page_bytes = 4096;

// The end of the frame `at` is in, counting frames from the lead-in's start
// (what an earlier stream left ends there).
[[nodiscard]] std::uint64_t frame_end(const ledger *l, std::uint64_t at) noexcept
{
	const std::uint64_t phase = (at - l->lead_origin) % l->frame_bytes;
	return phase != 0 ? at + l->frame_bytes - phase : at;
}
} // namespace

snd_pcm_uframes_t between(const ledger *l, snd_pcm_uframes_t from, snd_pcm_uframes_t to) noexcept
{
	if (to >= from)
		return to - from;
	return to + l->boundary - from;
}

snd_pcm_uframes_t forward(const ledger *l, snd_pcm_uframes_t pos, snd_pcm_uframes_t frames) noexcept
{
	pos += frames;
	if (l->boundary != 0 && pos >= l->boundary)
		pos -= l->boundary;
	return pos;
}

snd_pcm_uframes_t appl(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	return forward(l, appl_ptr, l->pending);
}

snd_pcm_uframes_t unsent(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	const snd_pcm_uframes_t frames = between(l, l->sent, appl(l, appl_ptr));
	return frames <= l->buffer_size ? frames : 0;
}

unsigned int tail_left(const ledger *l) noexcept
{
	return l->tail_len - l->tail_done;
}

bool all_sent(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	return unsent(l, appl_ptr) == 0 && tail_left(l) == 0 && l->lead_left == 0;
}

std::uint64_t end(const ledger *l) noexcept
{
	return l->written + tail_left(l);
}

std::uint64_t pos_at(const ledger *l, snd_pcm_uframes_t pos) noexcept
{
	const snd_pcm_uframes_t frames = between(l, l->stream_base, pos);
	return l->stream_origin + (frames <= span(l) ? std::uint64_t{frames} * l->frame_bytes : 0);
}

std::uint64_t played_to(const ledger *l, snd_pcm_uframes_t pos) noexcept
{
	const snd_pcm_uframes_t frames = between(l, l->stream_base, pos);
	return frames > 0 && frames <= span(l) ? pos_at(l, pos) : 0;
}

std::uint64_t reader_at(const ledger *l, std::uint64_t queued) noexcept
{
	// Bytes of another writer would make the FIFO hold more than we wrote.
	return queued < l->written ? l->written - queued : 0;
}

std::uint64_t foreign_bytes(const ledger *l, std::uint64_t bytes) noexcept
{
	const std::uint64_t unread_most = l->written - l->reader_seen;
	return bytes > unread_most ? bytes - unread_most : 0;
}

void adopt(ledger *l, std::uint64_t queued) noexcept
{
	l->written = l->reader_seen + queued;
	l->foreign = false;
}

void start(ledger *l, std::uint64_t lead_in_bytes, std::int64_t now) noexcept
{
	l->lead_origin = end(l);
	l->lead_left = lead_in_bytes;
	l->stream_origin = l->lead_origin + l->lead_left;
	l->stream_base = l->sent = static_cast<snd_pcm_uframes_t>(l->ptr);
	l->streaming = true;
	// A new stream's reader shows its block anew.
	l->block_now = l->block_before = 0;
	l->block_window_at = now;
	l->look_at = 0;
}

void restart_at(ledger *l, snd_pcm_uframes_t pos, std::int64_t now) noexcept
{
	l->ptr = static_cast<snd_pcm_sframes_t>(pos);
	l->reported = pos;
	l->sent = pos;
	l->stream_base = pos;
	l->lead_origin = l->stream_origin = end(l);
	l->lead_left = 0;
	l->block_now = l->block_before = 0;
	l->block_window_at = now;
	l->look_at = 0;
}

void wrote(ledger *l, std::uint64_t bytes) noexcept
{
	l->written += bytes;
}

took wrote_frames(ledger *l, std::uint64_t bytes, const unsigned char *from) noexcept
{
	const unsigned int frame = l->frame_bytes;
	const auto whole = static_cast<snd_pcm_uframes_t>(bytes / frame);
	const auto part = static_cast<unsigned int>(bytes % frame);
	l->sent = forward(l, l->sent, whole);
	if (part == 0)
		return {whole, false};
	// A write larger than PIPE_BUF was taken in part, inside a frame: its
	// rest goes before anything else.
	std::memcpy(l->tail, from + std::uint64_t{whole} * frame, frame);
	l->tail_len = frame;
	l->tail_done = part;
	l->sent = forward(l, l->sent, 1);
	return {whole + 1, true};
}

void wrote_tail(ledger *l, unsigned int bytes) noexcept
{
	l->tail_done += bytes;
}

void wrote_lead_in(ledger *l, std::uint64_t bytes) noexcept
{
	l->lead_left -= bytes;
}

void skip_lead_in(ledger *l) noexcept
{
	l->lead_left = 0;
}

std::uint64_t cut(ledger *l, std::uint64_t keep_to, std::uint64_t taken) noexcept
{
	// What alsa-lib was told is played stays: a card plays what its
	// hardware FIFO holds.
	keep_to = std::max(keep_to, played_to(l, l->reported));
	const std::uint64_t last = l->written;
	const std::uint64_t reader = last - taken;
	// A cut at the start of the frame whose rest waits in the tail takes it
	// out whole, an earlier stream's too: nothing else would finish it.
	const bool split_out = tail_left(l) > 0 && keep_to == split_frame_start(l);
	std::uint64_t at = split_out ? keep_to : std::max(keep_to, l->lead_origin);
	if (reader >= l->lead_origin)
		at = std::max(at, frame_end(l, reader));
	else if (reader > at)
		at = end(l); // the reader is inside that frame, which stays
	l->written = reader;
	if (at < last) {
		// The frame whose rest waits in the tail is cut off too.
		l->tail_len = l->tail_done = 0;
	} else {
		at = last;
	}
	return at - reader;
}

void resend_from_cut(ledger *l, std::uint64_t before) noexcept
{
	if (l->written >= before)
		return;
	if (l->written >= l->stream_origin) {
		l->sent = forward(l, l->stream_base,
				  static_cast<snd_pcm_uframes_t>((l->written - l->stream_origin) / l->frame_bytes));
		return;
	}
	l->sent = l->stream_base;
	l->lead_left = l->stream_origin - std::max(l->written, l->lead_origin);
}

std::uint64_t split_frame_start(const ledger *l) noexcept
{
	return l->written - l->tail_done;
}

move classify(const ledger *l, snd_pcm_uframes_t hw_ptr, snd_pcm_uframes_t appl_ptr) noexcept
{
	if (hw_ptr != l->reported)
		return move::reset;
	// Only a move back since the last look is a rewind: the application may
	// also be behind what was sent because the reader played frames it had
	// rewound over.
	const snd_pcm_uframes_t moved = between(l, appl_ptr, l->followed_appl);
	if (moved == 0 || moved > l->buffer_size)
		return move::none;
	const snd_pcm_uframes_t back = between(l, appl_ptr, l->sent);
	if (back == 0 || back > l->buffer_size)
		return move::none;
	return move::rewind;
}

rewind_cut rewind(const ledger *l, snd_pcm_uframes_t appl_ptr, std::uint64_t reader) noexcept
{
	const snd_pcm_uframes_t target = between(l, l->stream_base, appl_ptr);
	if (reader >= l->stream_origin) {
		const std::uint64_t consumed = (reader - l->stream_origin) / l->frame_bytes;
		// Back to alsa-lib's position, or behind what the reader took since
		// (rewindable frames count from alsa-lib's last look), is a rewind
		// as any other, a full one included: what the reader took stays
		// played, and the stream goes on from its frame. (A reset while
		// alsa-lib still had the position at 0 is the same call, and is
		// taken the same way.) Only a target beyond anything the stream had
		// (a ring past the position alsa-lib had, or past the reader) starts
		// the stream again behind the reader's frame.
		const snd_pcm_uframes_t done = between(l, l->stream_base, l->reported);
		const std::uint64_t played = done <= span(l) ? std::max<std::uint64_t>(done, consumed) : consumed;
		if (target > l->buffer_size + played)
			return {true, 0};
	}
	return {false, l->stream_origin + std::uint64_t{target} * l->frame_bytes};
}

void rewind_unsent(ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	l->sent = appl_ptr;
}

snd_pcm_uframes_t span(const ledger *l) noexcept
{
	return l->buffer_size + l->block_most;
}

void fit_block(ledger *l, long capacity) noexcept
{
	const auto frames = l->frame_bytes == 0 ? 0 : static_cast<snd_pcm_uframes_t>(capacity) / l->frame_bytes;
	snd_pcm_uframes_t most = std::max(frames > l->buffer_size ? frames - l->buffer_size : 0, l->buffer_size);
	// Positions stay apart by less than a quarter of the boundary, so that
	// which of two comes first is never in doubt.
	const snd_pcm_uframes_t quarter = l->boundary / 4;
	most = std::min(most, quarter > l->buffer_size ? quarter - l->buffer_size : 0);
	l->block_most = most;
}

void saw_reader(ledger *l, std::uint64_t reader, std::int64_t now, unsigned int rate) noexcept
{
	// Windows that ended since the last look: a reader not seen for two of
	// them shows nothing of its block any more.
	if (now - l->block_window_at >= 2 * block_window_ns) {
		l->block_before = l->block_now = 0;
		l->block_window_at = now;
	} else if (now - l->block_window_at >= block_window_ns) {
		l->block_before = l->block_now;
		l->block_now = 0;
		l->block_window_at += block_window_ns;
	}
	if (l->look_at != 0 && reader > l->reader_seen && now >= l->look_at) {
		// A reader at the stream's rate takes blocks: between two looks it
		// takes up to one block more than the rate gives; a reader faster
		// than the rate takes more, and its block is what the FIFO holds.
		const auto elapsed_us = static_cast<std::uint64_t>((now - l->look_at) / 1000);
		const std::uint64_t at_rate = elapsed_us * rate / 1'000'000 * l->frame_bytes;
		const std::uint64_t took = reader - l->reader_seen;
		if (took > at_rate)
			l->block_now = std::max(l->block_now, took - at_rate);
	}
	l->look_at = now;
}

std::uint64_t block_bytes(const ledger *l) noexcept
{
	const std::uint64_t block = std::max(l->block_now, l->block_before);
	std::uint64_t most = std::uint64_t{l->block_most} * l->frame_bytes;
	// A page stays for the one a reader of less than a page is in: a FIFO
	// whose pages are all in use wakes the writer only at a read that frees
	// one, and such a reader's read may not. A reader of more fills it.
	if (block < page_bytes) {
		const std::uint64_t ring = std::uint64_t{l->buffer_size} * l->frame_bytes;
		most = std::max(ring, most > page_bytes ? most - page_bytes : 0);
	}
	return std::min(block, most);
}

snd_pcm_uframes_t block(const ledger *l) noexcept
{
	if (l->frame_bytes == 0)
		return 0;
	const std::uint64_t frames = (block_bytes(l) + l->frame_bytes - 1) / l->frame_bytes;
	return static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(frames, l->buffer_size));
}

void set_reader(ledger *l, std::uint64_t reader, snd_pcm_uframes_t appl_ptr) noexcept
{
	l->reader_seen = reader;
	const std::uint64_t consumed = reader > l->stream_origin ? (reader - l->stream_origin) / l->frame_bytes : 0;
	// Never past the application: after a rewind the reader may have
	// played frames it takes back, and what it writes there again counts
	// as played once written.
	const snd_pcm_uframes_t at = appl(l, appl_ptr);
	const snd_pcm_uframes_t back = between(l, at, l->sent);
	const bool behind = back != 0 && back <= l->buffer_size;
	const snd_pcm_uframes_t last = behind ? at : l->sent;
	const snd_pcm_uframes_t most = between(l, l->stream_base, last);
	// What the FIFO has whole: the frame whose rest waits in the tail is not
	// in yet.
	const snd_pcm_uframes_t whole = !behind && tail_left(l) > 0 && most > 0 ? most - 1 : most;
	std::uint64_t played = std::min<std::uint64_t>(consumed, most);
	// The card's position runs ahead of what is heard by its hardware FIFO,
	// the reader's block, and no further: to the frame the block's end is in.
	const std::uint64_t reach = reader + block_bytes(l);
	if (reach > reader && reach > l->stream_origin) {
		const std::uint64_t frames = (reach - l->stream_origin + l->frame_bytes - 1) / l->frame_bytes;
		played = std::max<std::uint64_t>(played, std::min<std::uint64_t>(whole, frames));
	}
	// A position once reported stays played.
	const snd_pcm_uframes_t done = between(l, l->stream_base, l->reported);
	if (done <= most)
		played = std::max<std::uint64_t>(played, done);
	l->ptr = static_cast<snd_pcm_sframes_t>(forward(l, l->stream_base, static_cast<snd_pcm_uframes_t>(played)));
	// Positions wrap at the boundary, the FIFO's coordinates do not: the
	// stream's origin follows the position alsa-lib has, as far as the
	// reader has consumed, so that the distances between positions stay
	// within the span.
	const auto step = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(done, consumed));
	if (step > 0) {
		l->stream_base = forward(l, l->stream_base, step);
		l->stream_origin += std::uint64_t{step} * l->frame_bytes;
	}
}

void settle(ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	if (tail_left(l) == 0 && l->sent == appl(l, appl_ptr) && l->reader_seen + block_bytes(l) >= l->written) {
		l->ptr = static_cast<snd_pcm_sframes_t>(l->sent);
		return;
	}
	set_reader(l, l->reader_seen, appl_ptr);
}

void hold_drain(ledger *l, snd_pcm_uframes_t appl_ptr, bool unread) noexcept
{
	// alsa-lib counts positions modulo the boundary, so the step back is one
	// frame, not a leap.
	unread = unread || l->lead_left > 0 || tail_left(l) > 0;
	if (unread && static_cast<snd_pcm_uframes_t>(l->ptr) == appl_ptr)
		l->ptr = static_cast<snd_pcm_sframes_t>((appl_ptr == 0 ? l->boundary : appl_ptr) - 1);
}

bool drained(const ledger *l, snd_pcm_uframes_t appl_ptr) noexcept
{
	return l->ptr >= 0 && static_cast<snd_pcm_uframes_t>(l->ptr) == appl_ptr;
}

snd_pcm_uframes_t delay(const ledger *l, snd_pcm_uframes_t appl_ptr, std::uint64_t queued,
			snd_pcm_uframes_t lead_in_frames) noexcept
{
	snd_pcm_uframes_t frames = between(l, static_cast<snd_pcm_uframes_t>(l->ptr), appl_ptr);
	if (frames > l->buffer_size)
		frames = 0;
	// A position ahead of the reader (its block) leaves frames in the FIFO.
	if (l->streaming && l->frame_bytes != 0) {
		const std::uint64_t consumed =
			l->reader_seen > l->stream_origin ? (l->reader_seen - l->stream_origin) / l->frame_bytes : 0;
		const snd_pcm_uframes_t done = between(l, l->stream_base, static_cast<snd_pcm_uframes_t>(l->ptr));
		if (done <= span(l) && done > consumed)
			frames += static_cast<snd_pcm_uframes_t>(done - consumed);
	}
	std::uint64_t before = 0;
	if (l->streaming) {
		if (l->reader_seen < l->stream_origin)
			before = l->stream_origin - l->reader_seen;
	} else {
		before = queued + tail_left(l) + std::uint64_t{lead_in_frames} * l->frame_bytes;
	}
	if (l->frame_bytes != 0)
		frames += static_cast<snd_pcm_uframes_t>((before + l->frame_bytes - 1) / l->frame_bytes);
	return frames;
}

} // namespace tarnelo::ledger
