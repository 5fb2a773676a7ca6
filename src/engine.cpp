// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine.h"

#include "message.h"

#include <alloca.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarnelo::engine {
namespace {
using fifo::page_bytes;
using fifo::write_chunk_bytes;

// The rest of a split frame is smaller than PIPE_BUF, so it goes in whole.
static_assert(ledger::max_frame_bytes < PIPE_BUF);

[[nodiscard]] bool moving_state(snd_pcm_state_t state) noexcept
{
	return state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING;
}

// The address of a stream frame in the plugin's ring.
[[nodiscard]] unsigned char *ring_frame(const snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_uframes_t pos) noexcept
{
	return tarnelo->frames.bytes + (pos % tarnelo->io.buffer_size) * tarnelo->stream.frame_bytes;
}

// Copies `frames` frames from `from` into the ring, from position `pos` on.
void to_ring(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_uframes_t pos, const unsigned char *from,
	     snd_pcm_uframes_t frames) noexcept
{
	const snd_pcm_uframes_t ring = tarnelo->io.buffer_size;
	const unsigned int frame = tarnelo->stream.frame_bytes;
	while (frames > 0) {
		const snd_pcm_uframes_t run = std::min(frames, ring - pos % ring);
		std::memcpy(ring_frame(tarnelo, pos), from, run * frame);
		from += run * frame;
		frames -= run;
		pos += run;
	}
}

// Where the frame at `pos`, the next to go into the FIFO, is, and how many
// frames follow it there: in the hand-over under way, or in the ring (up to
// the ring's end, and to the hand-over).
struct run_source {
	const unsigned char *from;
	snd_pcm_uframes_t frames;
};
[[nodiscard]] run_source source_of(const snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_uframes_t pos) noexcept
{
	const snd_pcm_ioplug_t *io = &tarnelo->io;
	const ledger::ledger *l = &tarnelo->stream;
	const snd_pcm_uframes_t ring_run = io->buffer_size - pos % io->buffer_size;
	if (tarnelo->frames.handed == nullptr)
		return {ring_frame(tarnelo, pos), ring_run};
	const snd_pcm_uframes_t into = ledger::between(l, io->appl_ptr, pos);
	if (into < l->pending)
		return {tarnelo->frames.handed + std::uint64_t{into} * l->frame_bytes, l->pending - into};
	return {ring_frame(tarnelo, pos), std::min(ring_run, ledger::between(l, pos, io->appl_ptr))};
}

// Writes into the FIFO and books what it took: the count, 0 when it is
// full, or -EPIPE.
[[nodiscard]] ssize_t put(snd_pcm_tarnelofifo_t *tarnelo, const void *buf, std::size_t bytes) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	const ssize_t n = fifo::write(&tarnelo->pipe, buf, bytes);
	if (n == 0) {
		if (tarnelo->opt.debug >= 2)
			TARNELO_MSG("PCM %s has filled the fifo %s. Receieved EAGAIN", pcm_name(io), tarnelo->pipe.name);
		return 0;
	}
	if (n < 0) {
		TARNELO_MSG("Write to pcm %s failed with err %d", pcm_name(io), static_cast<int>(n));
		return -EPIPE;
	}
	ledger::wrote(&tarnelo->stream, static_cast<std::uint64_t>(n));
	return n;
}

// Writes what waits of the split frame's rest: 1 once nothing does, 0 while
// the FIFO is full, or -EPIPE.
[[nodiscard]] int flush_tail(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	ledger::ledger *l = &tarnelo->stream;
	if (ledger::tail_left(l) == 0)
		return 1;
	const ssize_t n = put(tarnelo, l->tail + l->tail_done, ledger::tail_left(l));
	if (n < 0)
		return static_cast<int>(n);
	ledger::wrote_tail(l, static_cast<unsigned int>(n));
	return ledger::tail_left(l) == 0 ? 1 : 0;
}

// Writes what is left of the lead-in, the format's own silence, in atomic
// chunks of whole frames: 1 once all of it is in, 0 while the FIFO is full,
// or -EPIPE. The stream's frames wait behind it.
[[nodiscard]] int send_lead_in(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	ledger::ledger *l = &tarnelo->stream;
	if (l->lead_left == 0)
		return 1;
	// A frame is at most 128 bytes, so a chunk holds at least 32 frames.
	alignas(8) unsigned char silence[write_chunk_bytes];
	const auto chunk = static_cast<std::uint64_t>(fifo::_snd_pcm_tarnelofifo_chunk_size(l->frame_bytes));
	const auto fill = std::min(chunk, l->lead_left);
	if (snd_pcm_format_set_silence(tarnelo->io.format, silence,
				       static_cast<unsigned int>(fill / l->frame_bytes * tarnelo->io.channels)) < 0) {
		ledger::skip_lead_in(l);
		return 1;
	}
	while (l->lead_left > 0) {
		const auto bytes = static_cast<std::size_t>(std::min(fill, l->lead_left));
		const ssize_t n = put(tarnelo, silence, bytes);
		if (n <= 0)
			return static_cast<int>(n);
		ledger::wrote_lead_in(l, static_cast<std::uint64_t>(n));
	}
	return 1;
}

// Hands the FIFO, which holds `queued` bytes, every frame the application
// wrote that it does not have yet: each contiguous run of the ring in one
// write (two at the ring's end), no larger than the room it is known to
// have. 0 or -EPIPE.
[[nodiscard]] int send(snd_pcm_tarnelofifo_t *tarnelo, long queued) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	fifo::pipe *f = &tarnelo->pipe;
	f->known_empty = queued == 0;
	int err = flush_tail(tarnelo);
	if (err > 0 && l->lead_left > 0)
		err = send_lead_in(tarnelo);
	if (err <= 0)
		return err;
	const unsigned int frame = l->frame_bytes;
	snd_pcm_uframes_t unsent = ledger::unsent(l, io->appl_ptr);
	// An estimate: pages partly read or partly filled take fewer bytes, and
	// then the kernel takes the write in part.
	long room = f->capacity - queued;
	snd_pcm_uframes_t moved = 0;
	while (unsent > 0 && !f->full) {
		const run_source source = source_of(tarnelo, l->sent);
		const snd_pcm_uframes_t run = std::min(unsent, source.frames);
		const std::size_t want = fifo::write_size(f, run * frame, room, frame);
		const unsigned char *from = source.from;
		const ssize_t n = put(tarnelo, from, want);
		if (n < 0)
			return static_cast<int>(n);
		if (n == 0)
			break;
		room -= n;
		const ledger::took took = ledger::wrote_frames(l, static_cast<std::uint64_t>(n), from);
		unsent -= took.frames;
		moved += took.frames;
		if (took.split)
			break;
		fifo::note_room(f, room);
	}
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM %s has transferred %d frames to the fifo %s.", pcm_name(io), static_cast<int>(moved),
			    f->name);
	return 0;
}

// Bytes in the FIFO that this PCM did not write: the reader's position, and
// with it everything the PCM reports, can no longer be known. Said once;
// -EPIPE, which puts a running stream into XRUN.
[[nodiscard]] int foreign(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t bytes) noexcept
{
	if (!tarnelo->stream.foreign)
		TARNELO_MSG("Fifo %s holds %lld bytes that PCM %s did not write: another program writes into it",
			    tarnelo->pipe.name, static_cast<long long>(bytes), pcm_name(&tarnelo->io));
	tarnelo->stream.foreign = true;
	tarnelo->stream.ptr = -EPIPE;
	return -EPIPE;
}

// Whether `bytes` found in the FIFO can all be this PCM's. 0, or -EPIPE as
// above.
[[nodiscard]] int own_bytes(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t bytes) noexcept
{
	const std::uint64_t extra = ledger::foreign_bytes(&tarnelo->stream, bytes);
	return extra > 0 ? foreign(tarnelo, extra) : 0;
}

// The frames of this stream that the FIFO held (`taken` bytes, now in the
// sink) and that may go in again, the last ring's worth before the
// application's position, go back into the ring: the ring does not keep
// what the FIFO took.
void keep_taken_frames(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t taken) noexcept
{
	const snd_pcm_ioplug_t *io = &tarnelo->io;
	const ledger::ledger *l = &tarnelo->stream;
	const unsigned int frame = l->frame_bytes;
	if (!l->streaming || frame == 0 || l->written <= l->stream_origin)
		return;
	// Frame indices from the stream's base: the first whole frame at or
	// after the reader, the end of the whole frames the sink holds, and the
	// frame whose rest waits in the tail (which holds all of it).
	const std::uint64_t reader = l->written - taken;
	const std::uint64_t first = (std::max(reader, l->stream_origin) - l->stream_origin + frame - 1) / frame;
	const bool split = ledger::tail_left(l) > 0 && l->written - l->tail_done >= l->stream_origin;
	const std::uint64_t whole_end = ((split ? l->written - l->tail_done : l->written) - l->stream_origin) / frame;
	const bool with_split = split && whole_end >= first;
	const std::uint64_t appl = ledger::between(l, l->stream_base, io->appl_ptr);
	if (appl > ledger::span(l))
		return;
	const std::uint64_t last = std::min(whole_end + (with_split ? 1 : 0), appl);
	const std::uint64_t start = last > io->buffer_size ? std::max(first, last - io->buffer_size) : first;
	if (start >= last)
		return;
	const snd_pcm_uframes_t pos = ledger::forward(l, l->stream_base, static_cast<snd_pcm_uframes_t>(start));
	const std::uint64_t whole = std::min(last, whole_end) > start ? std::min(last, whole_end) - start : 0;
	to_ring(tarnelo, pos, tarnelo->pipe.sink + (l->stream_origin + start * frame - reader),
		static_cast<snd_pcm_uframes_t>(whole));
	if (with_split && last > whole_end)
		to_ring(tarnelo, ledger::forward(l, pos, static_cast<snd_pcm_uframes_t>(whole)), l->tail, 1);
}

// Takes back out of the FIFO what the reader has not consumed from `keep_to`
// on, where the ledger lets a cut go: the FIFO is read out in one read and
// what comes before the cut is written back. 0 or a negated errno.
[[nodiscard]] int cut(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t keep_to) noexcept
{
	const long taken = fifo::read_out(&tarnelo->pipe);
	if (taken < 0)
		return static_cast<int>(taken);
	if (own_bytes(tarnelo, static_cast<std::uint64_t>(taken)) < 0)
		return -EPIPE;
	keep_taken_frames(tarnelo, static_cast<std::uint64_t>(taken));
	const std::uint64_t back = ledger::cut(&tarnelo->stream, keep_to, static_cast<std::uint64_t>(taken));
	tarnelo->pipe.known_empty = true;
	if (back > 0) {
		// The FIFO is empty: all of it goes back in.
		const ssize_t n = put(tarnelo, tarnelo->pipe.sink, static_cast<std::size_t>(back));
		if (n < 0)
			return static_cast<int>(n);
	}
	return 0;
}

// A cut after which the stream goes on from the first frame no longer in
// the FIFO, to go in again. 0 or a negated errno.
[[nodiscard]] int cut_to_resend(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t keep_to) noexcept
{
	const std::uint64_t before = tarnelo->stream.written;
	const int err = cut(tarnelo, keep_to);
	if (err == 0)
		ledger::resend_from_cut(&tarnelo->stream, before);
	return err;
}

// snd_pcm_reset and snd_pcm_rewind move alsa-lib's positions without a
// callback. A rewind over frames still in the FIFO takes them back out, so
// that the reader gets what the application writes there instead; frames
// the reader has consumed since alsa-lib last asked stay played. A reset
// lets the stream go on from alsa-lib's position after everything the FIFO
// holds. 0 or a negated errno.
[[nodiscard]] int take_back(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	const std::int64_t now = tarnelo->wait.last_call_at;
	switch (ledger::classify(l, io->hw_ptr, io->appl_ptr)) {
	case ledger::move::none:
		return 0;
	case ledger::move::reset: {
		// What the reader has not consumed is no longer wanted.
		const int err = l->streaming ? cut(tarnelo, 0) : 0;
		ledger::restart_at(l, io->hw_ptr, now);
		return err;
	}
	case ledger::move::rewind:
		break;
	}
	if (!l->streaming) {
		ledger::rewind_unsent(l, io->appl_ptr);
		return 0;
	}
	const long queued = fifo::queued(&tarnelo->pipe);
	if (queued < 0)
		return static_cast<int>(queued);
	const ledger::rewind_cut plan =
		ledger::rewind(l, io->appl_ptr, ledger::reader_at(l, static_cast<std::uint64_t>(queued)));
	if (plan.restart) {
		const int err = cut(tarnelo, 0);
		ledger::restart_at(l, io->appl_ptr, now);
		return err;
	}
	return cut_to_resend(tarnelo, plan.keep_to);
}

[[nodiscard]] int follow(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const int err = take_back(tarnelo);
	tarnelo->stream.followed_appl = tarnelo->io.appl_ptr;
	return err;
}

// Takes what the FIFO holds as the truth: where the reader is, its block,
// and with them the position.
void set_reader(snd_pcm_tarnelofifo_t *tarnelo, long queued) noexcept
{
	ledger::ledger *l = &tarnelo->stream;
	tarnelo->pipe.last_queued = queued;
	const std::uint64_t reader = ledger::reader_at(l, static_cast<std::uint64_t>(queued));
	// A stall shrank the FIFO to what it held: the reader reads again.
	if (reader != l->reader_seen && tarnelo->io.state == SND_PCM_STATE_RUNNING && tarnelo->pipe.resting_capacity != 0)
		fifo::unshrink(&tarnelo->pipe);
	waits::saw_reader(&tarnelo->wait, l->reader_seen, reader);
	ledger::saw_reader(l, reader, tarnelo->wait.last_call_at, tarnelo->io.rate);
	ledger::set_reader(l, reader, tarnelo->io.appl_ptr);
}

// A reader that leaves the bytes in the FIFO untaken for as long as it takes
// to call it stalled may have lost the FIFO: removed, or replaced at its
// path by another one with a reader of its own. The path is looked at then,
// at most once per that time. A reader of an unlinked FIFO that goes on
// reading plays on.
[[nodiscard]] bool lost(snd_pcm_tarnelofifo_t *tarnelo, long queued, bool moved) noexcept
{
	fifo::pipe *f = &tarnelo->pipe;
	const std::int64_t now = tarnelo->wait.last_call_at;
	if (queued == 0 || moved) {
		f->held_since = 0;
		return false;
	}
	if (f->held_since == 0)
		f->held_since = now;
	if (now - f->held_since <= waits::stalled_after_ns || now - f->looked_up_at <= waits::stalled_after_ns)
		return false;
	f->looked_up_at = now;
	return !fifo::at_path(f);
}

// A stream whose FIFO nobody reads waits for ever, as a player shows it:
// silently. Once per PCM, the user is told what it waits for.
constexpr std::int64_t no_reader_hint_ns = 2'000'000'000;

void hint_no_reader(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	fifo::pipe *f = &tarnelo->pipe;
	if (f->read_since_start || f->told_no_reader ||
	    tarnelo->wait.last_call_at - tarnelo->wait.reader_moved_at < no_reader_hint_ns)
		return;
	f->told_no_reader = true;
	TARNELO_MSG("Playback into fifo %s waits for its reader: nothing has read it since the stream started. Start "
		    "the program that reads it",
		    f->name);
}

// The FIFO went away under the stream: as a card that was unplugged, the PCM
// is disconnected, and every write and wait, and a drain, ends; the
// application has to open the device again.
void disconnect(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	tarnelo->pipe.gone = true;
	TARNELO_MSG("Output fifo %s was removed or replaced while PCM %s played into it, and nothing has read it since: "
		    "the stream ends. Open the device again to play into the fifo now at that path",
		    tarnelo->pipe.name, pcm_name(io));
	(void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
	(void)waits::ring(&tarnelo->wait);
}

// Whether this process opened the PCM: a forked child that stops or closes
// it must leave the parent's stream alone, and only close its descriptors.
[[nodiscard]] bool owner(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return getpid() == tarnelo->owner;
}

// Hands the FIFO, whatever the state, everything it has room for now: the
// rest of a split frame, the lead-in, the frames. 0 or a negated errno.
[[nodiscard]] int send_now(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const long queued = fifo::queued(&tarnelo->pipe);
	if (queued < 0)
		return static_cast<int>(queued);
	if (own_bytes(tarnelo, static_cast<std::uint64_t>(queued)) < 0)
		return -EPIPE;
	tarnelo->pipe.full = false;
	return send(tarnelo, queued);
}

// A frame whose rest waits in the tail and does not fit now goes, unless the
// reader is inside it (then the FIFO holds less than a frame, and the rest
// fits): whatever plays next starts on a frame of its own. As the tail
// flush: 1 once nothing waits, 0, or a negated errno.
[[nodiscard]] int drop_split_frame(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const int err = cut(tarnelo, ledger::split_frame_start(&tarnelo->stream));
	return err < 0 ? err : flush_tail(tarnelo);
}

// Ends the stream in the FIFO, as a sound card stops: a stream drained to
// its end is left alone; otherwise with clear_on_drop what the reader has
// not consumed is taken back but for the card's hardware FIFO, the reader's
// frame and its block as the position has them now (what a card would
// still play); without it, everything handed over goes in as far as it
// fits. Never waits. `appl_known` is false where alsa-lib has already
// forgotten the application's position (a prepare): the position then
// stays as alsa-lib last had it. 0 or a negated errno.
[[nodiscard]] int end_stream(snd_pcm_tarnelofifo_t *tarnelo, bool appl_known) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	if (!l->streaming)
		return 0;
	l->streaming = false;
	const bool drained = io->state == SND_PCM_STATE_DRAINING && ledger::drained(l, io->appl_ptr);
	if (drained || l->ptr < 0 || l->foreign || tarnelo->pipe.out_fd < 0)
		return 0;
	const bool clear = tarnelo->opt.clear_on_drop == 1;
	int err = 0;
	if (clear) {
		if (tarnelo->opt.debug >= 1)
			TARNELO_MSG("PCM %s is clearing fifo %s", pcm_name(io), tarnelo->pipe.name);
		std::uint64_t keep_to = 0;
		if (appl_known) {
			const long queued = fifo::queued(&tarnelo->pipe);
			if (queued >= 0 && own_bytes(tarnelo, static_cast<std::uint64_t>(queued)) == 0) {
				set_reader(tarnelo, queued);
				keep_to = ledger::played_to(l, static_cast<snd_pcm_uframes_t>(l->ptr));
			}
		}
		if (!l->foreign)
			err = cut(tarnelo, keep_to);
	} else if (appl_known) {
		err = send_now(tarnelo);
	}
	// A reader inside a frame whose rest waits in the tail gets that rest
	// now, not only with the next stream.
	int tail = flush_tail(tarnelo);
	if (tail == 0 && err == 0 && clear)
		tail = drop_split_frame(tarnelo);
	return err < 0 ? err : std::min(tail, 0);
}

// Reads the parameters the waits and the position depend on.
void take_sw_params(snd_pcm_tarnelofifo_t *tarnelo, const snd_pcm_sw_params_t *sw) noexcept
{
	snd_pcm_uframes_t value = 0;
	if (snd_pcm_sw_params_get_boundary(sw, &value) == 0 && value != 0)
		tarnelo->stream.boundary = value;
	if (snd_pcm_sw_params_get_avail_min(sw, &value) == 0)
		tarnelo->wait.avail_min = value;
}

[[nodiscard]] snd_pcm_uframes_t room_short(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const snd_pcm_ioplug_t *io = &tarnelo->io;
	return waits::room_short(&tarnelo->wait, io->buffer_size, snd_pcm_ioplug_avail(io, io->hw_ptr, io->appl_ptr));
}

// Whether a waiter must return now: the PCM has at least avail_min frames
// free, or is in a state the waiter has to look at. Brings the position up
// to date first.
[[nodiscard]] bool ready(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	if (moving_state(io->state) || io->state == SND_PCM_STATE_PAUSED) {
		// The sync runs the pointer callback, and with it the advance; it
		// ends a drain that is complete.
		if (snd_pcm_hwsync(io->pcm) < 0)
			return true;
	}
	switch (io->state) {
	case SND_PCM_STATE_RUNNING:
	case SND_PCM_STATE_PREPARED:
	case SND_PCM_STATE_PAUSED:
		return room_short(tarnelo) == 0;
	case SND_PCM_STATE_DRAINING:
		return false;
	default:
		return true;
	}
}

// A pipe wakes its writer at a read only while it is full. For a stalled
// reader the FIFO keeps what a power of two pages hold (but never less than
// what alsa-lib was told is played and the reader's frame: the rest goes back
// into the ring, to go in again) and is shrunk to that, so that the read that
// frees its first page wakes the waiter, and no inotify watch is needed,
// whose end costs a close 10 ms. Whether it is full now.
[[nodiscard]] bool fill_for_stall(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	fifo::pipe *f = &tarnelo->pipe;
	ledger::ledger *l = &tarnelo->stream;
	const long queued = fifo::queued(f);
	if (queued <= 0 || f->resting_capacity != 0 || ledger::tail_left(l) > 0 || l->lead_left > 0)
		return false;
	std::uint64_t pages = 1;
	while (2 * pages * page_bytes <= static_cast<std::uint64_t>(queued))
		pages *= 2;
	const std::uint64_t reader = ledger::reader_at(l, static_cast<std::uint64_t>(queued));
	std::uint64_t keep_to = reader + pages * page_bytes;
	if (keep_to > l->stream_origin)
		keep_to -= (keep_to - l->stream_origin) % l->frame_bytes;
	if (keep_to < l->written && cut_to_resend(tarnelo, keep_to) < 0)
		return false;
	const long now = fifo::queued(f);
	if (now <= 0)
		return false;
	f->last_queued = now;
	return fifo::shrink_to_content(f);
}

// Sets up what wakes a waiter that is not ready (waits.h has the table).
// A drain that has handed everything over shrinks the FIFO to what it holds,
// so that it is full and the reader's last read wakes the drain at once.
// 0 or a negated errno.
[[nodiscard]] int arm_wait(snd_pcm_tarnelofifo_t *tarnelo, bool ready_now, bool first) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	fifo::pipe *f = &tarnelo->pipe;
	waits::waits *w = &tarnelo->wait;
	waits::facts facts = waits::own_facts(w);
	facts.ready = ready_now;
	facts.moving = l->streaming && l->ptr >= 0 && moving_state(io->state);
	facts.draining = io->state == SND_PCM_STATE_DRAINING;
	facts.fifo_full = facts.moving && f->full;
	// A drain, and a waiter whose reader empties the FIFO faster than the
	// shortest wait (its waits found the FIFO empty down to the shortest),
	// wait for the reader's next read: with everything handed over in the
	// FIFO, that read makes the room. The FIFO is shrunk to what it holds,
	// so that the read that frees a page wakes the waiter at once; the
	// reader's move gives the size back. A reader at the rate is woken for
	// on the timer, before it would find the FIFO empty.
	const bool reads_wake = facts.draining || (io->state == SND_PCM_STATE_RUNNING && w->outpaced &&
						   w->last_wait_ns <= waits::min_fast_wait_ns);
	if (facts.moving && !facts.fifo_full && reads_wake && f->last_queued > 0 && ledger::all_sent(l, io->appl_ptr))
		facts.fifo_full = fifo::shrink_to_content(f);
	facts.short_of = facts.draining ? ledger::between(l, io->hw_ptr, io->appl_ptr) : room_short(tarnelo);
	facts.rate = io->rate;
	facts.block = ledger::block(l);
	facts.first = first;
	facts.lasts_ns = l->frame_bytes == 0 ? 0
					     : waits::frames_to_ns(io->rate, static_cast<snd_pcm_uframes_t>(
									std::max(f->last_queued, 0L) / l->frame_bytes));
	waits::choice choice = waits::choose(facts);
	w->first_wait = first && choice.what == waits::wait_for::reader;
	w->late_added_ns = choice.late_ns;
	if (choice.what == waits::wait_for::stalled && io->state == SND_PCM_STATE_RUNNING && fill_for_stall(tarnelo))
		choice = {waits::wait_for::room, choice.ns, 0};
	const int err = waits::arm(w, choice, f->out_fd);
	// A stalled reader's first read ends the wait. A read since the look
	// this wait was decided on would not, so the FIFO is looked at once
	// more.
	if (err == 0 && choice.what == waits::wait_for::stalled) {
		const bool unwatchable = w->reads_unwatchable;
		if (waits::watch_reads(w, f->out_fd)) {
			const long queued = fifo::queued(f);
			if (queued >= 0 && queued != f->last_queued)
				return waits::ring(w);
		} else if (w->reads_unwatchable && !unwatchable && tarnelo->opt.debug >= 1) {
			TARNELO_MSG("PCM %s cannot watch fifo %s for reads: a stalled reader is looked at on a timer",
				    pcm_name(io), f->name);
		}
	}
	return err;
}

void note_call_at(snd_pcm_tarnelofifo_t *tarnelo, std::int64_t now) noexcept
{
	tarnelo->stream.buffer_size = tarnelo->io.buffer_size;
	tarnelo->wait.last_call_at = now;
}

// An application that polls the descriptors it fetched once (PulseAudio's
// sink) set up no wait after its write: the timer that ended the last wait
// was still expired, and its next poll returned at once to find no room,
// only to set up the wait then. The first look at the position after a
// hand-over sets it up instead, with the position just taken.
void set_up_after_hand_over(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	waits::waits *w = &tarnelo->wait;
	const ledger::ledger *l = &tarnelo->stream;
	if (!w->set_up_due || l->ptr < 0 || io->state != SND_PCM_STATE_RUNNING)
		return;
	w->set_up_due = false;
	const auto hw = static_cast<snd_pcm_uframes_t>(l->ptr);
	if (waits::room_short(w, io->buffer_size, snd_pcm_ioplug_avail(io, hw, io->appl_ptr)) == 0) {
		(void)arm_wait(tarnelo, true, true);
		return;
	}
	// A failure leaves the old wait: the next poll returns at once, as
	// before.
	(void)arm_wait(tarnelo, false, true);
}
// Whether the position is everything the application wrote, and alsa-lib
// moved neither position since the last call: a position never goes back,
// nor past the application's, so no look at the FIFO could change it.
[[nodiscard]] bool at_application(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const snd_pcm_ioplug_t *io = &tarnelo->io;
	const ledger::ledger *l = &tarnelo->stream;
	return io->state == SND_PCM_STATE_RUNNING && l->streaming && l->ptr >= 0 &&
	       static_cast<snd_pcm_uframes_t>(l->ptr) == io->appl_ptr && io->appl_ptr == l->followed_appl &&
	       io->hw_ptr == l->reported && !tarnelo->wait.set_up_due && ledger::all_sent(l, io->appl_ptr);
}
// The position brought up to the reader. Out of line, so that a query that
// finds it where it was costs no more than the check.
[[gnu::noinline]] snd_pcm_sframes_t advance_pointer(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	note_call(tarnelo);
	if (_snd_pcm_tarnelofifo_advance(tarnelo, fifo::look_use::recent) < 0) {
		TARNELO_MSG("PCM %s is unable to advance the pointer. Error was %d", pcm_name(io), errno);
		l->ptr = -EPIPE;
	}
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("Moving pointer for PCM %s from %d to %d. Application pointer is %d", pcm_name(io),
			    static_cast<int>(io->hw_ptr), static_cast<int>(l->ptr), static_cast<int>(io->appl_ptr));
	if (l->ptr >= 0)
		l->reported = static_cast<snd_pcm_uframes_t>(l->ptr);
	set_up_after_hand_over(tarnelo);
	return l->ptr;
}
} // namespace

snd_pcm_tarnelofifo_t *of(snd_pcm_ioplug_t *io) noexcept
{
	return static_cast<snd_pcm_tarnelofifo_t *>(io->private_data);
}

const char *pcm_name(const snd_pcm_ioplug_t *io) noexcept
{
	const char *name = snd_pcm_name(io->pcm);
	return name != nullptr ? name : io->name;
}

const char *state_name(const snd_pcm_ioplug_t *io) noexcept
{
	return snd_pcm_state_name(io->state);
}

void note_call(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	note_call_at(tarnelo, waits::now_ns());
}

int _snd_pcm_tarnelofifo_advance(snd_pcm_tarnelofifo_t *tarnelo, fifo::look_use use) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM %s is trying to advance its hw pointer. PCM state is %s", pcm_name(io), state_name(io));
	switch (io->state) {
	case SND_PCM_STATE_XRUN:
		l->ptr = -EPIPE;
		return 0;
	case SND_PCM_STATE_RUNNING:
	case SND_PCM_STATE_DRAINING:
	case SND_PCM_STATE_PAUSED:
		break;
	default:
		return 0;
	}
	if (l->ptr < 0) {
		if (tarnelo->opt.debug >= 2)
			TARNELO_MSG("PCM %s cannot advance its hw pointer as the pointer is %lld.", pcm_name(io),
				    static_cast<long long>(l->ptr));
		return 0;
	}
	int err = follow(tarnelo);
	if (err == -EPIPE && l->foreign)
		return err;
	long queued = err;
	// What waits to go into the FIFO: the rest of a split frame, the lead-in
	// and the frames.
	const std::uint64_t to_send =
		std::uint64_t{ledger::unsent(l, io->appl_ptr)} * l->frame_bytes + ledger::tail_left(l) + l->lead_left;
	if (err == 0 && l->streaming) {
		// A look taken microseconds before, with nothing written since, may
		// serve again: it shows nothing new about the reader. So may one
		// taken before writes where the position is everything handed
		// over: a position never goes back, nor past that, so no look
		// could move it; the hand-over then needs room for what it writes.
		long room_needed = 0;
		if (use == fifo::look_use::recent && io->state == SND_PCM_STATE_RUNNING &&
		    static_cast<snd_pcm_uframes_t>(l->ptr) == io->appl_ptr) {
			use = fifo::look_use::settled;
			room_needed = to_send == 0 ? 0 : fifo::room_worth_a_look(to_send);
		}
		const fifo::seen seen =
			fifo::look(&tarnelo->pipe, tarnelo->wait.last_call_at, l->written, use, room_needed);
		queued = seen.bytes;
		if (seen.fresh && queued > 0 && own_bytes(tarnelo, static_cast<std::uint64_t>(queued)) < 0)
			return -EPIPE;
		if (seen.fresh && queued >= 0) {
			const bool moved = ledger::reader_at(l, static_cast<std::uint64_t>(queued)) != l->reader_seen;
			set_reader(tarnelo, queued);
			tarnelo->pipe.read_since_start |= moved;
			if (io->state != SND_PCM_STATE_PAUSED) {
				if (lost(tarnelo, queued, moved)) {
					disconnect(tarnelo);
					return 0;
				}
				hint_no_reader(tarnelo);
			}
		}
	}
	if (queued < 0) {
		TARNELO_MSG("Unable to query the fifo status. Error was %d", static_cast<int>(-queued));
		l->ptr = -EPIPE;
		return static_cast<int>(queued);
	}
	if (!l->streaming)
		return 0;
	fifo::saw_room(&tarnelo->pipe, queued);

	if (io->state == SND_PCM_STATE_PAUSED)
		return 0;
	if (io->state == SND_PCM_STATE_DRAINING && tarnelo->opt.debug >= 2) {
		if (static_cast<snd_pcm_uframes_t>(l->ptr) == io->appl_ptr)
			TARNELO_MSG("Draining complete for PCM %s.", pcm_name(io));
		else
			TARNELO_MSG("PCM %s must wait for the fifo %s to drain", pcm_name(io), tarnelo->pipe.name);
	}
	const std::uint64_t before = l->written;
	// alsa-lib asks for the position more often than it hands frames over.
	err = to_send == 0 ? 0 : send(tarnelo, queued);
	if (err < 0) {
		TARNELO_MSG("PCM %s failed to advance its hw pointer.", pcm_name(io));
		l->ptr = -EPIPE;
		return err;
	}
	// What the FIFO took just now counts as played as far as the reader's
	// block reaches: a fast reader's writer goes on at once.
	if (l->written != before && ledger::block_bytes(l) > 0)
		ledger::settle(l, io->appl_ptr);
	if (io->state == SND_PCM_STATE_DRAINING)
		ledger::hold_drain(l, io->appl_ptr, queued > 0 || l->written != before);
	return 0;
}

int prepare(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	if (tarnelo->pipe.in_fd == -1)
		return -EBADFD;
	if (tarnelo->pipe.gone)
		return -ENODEV;
	// A prepare of a stream that has not stopped stops it, as on a card;
	// alsa-lib calls no stop for it and has already reset its positions.
	int stopped = 0;
	if (l->streaming && owner(tarnelo)) {
		fifo::unshrink(&tarnelo->pipe);
		stopped = end_stream(tarnelo, false);
	}
	// Whatever the FIFO holds that this PCM did not write (another program's
	// bytes, or what a PCM closed before this one opened left for its
	// reader) counts as what an earlier stream left: the next stream
	// follows it.
	const long queued = fifo::queued(&tarnelo->pipe);
	if (queued >= 0 && (l->foreign || ledger::foreign_bytes(l, static_cast<std::uint64_t>(queued)) > 0))
		ledger::adopt(l, static_cast<std::uint64_t>(queued));
	const auto frame_bytes = static_cast<unsigned int>(snd_pcm_frames_to_bytes(io->pcm, 1));
	if (frame_bytes == 0 || frame_bytes > ledger::max_frame_bytes)
		return -EINVAL; // only whole-byte formats are offered
	const std::size_t ring_bytes = io->buffer_size * frame_bytes;
	if (tarnelo->frames.size < ring_bytes) {
		std::free(tarnelo->frames.bytes);
		tarnelo->frames.bytes = static_cast<unsigned char *>(std::calloc(1, ring_bytes));
		tarnelo->frames.size = tarnelo->frames.bytes != nullptr ? ring_bytes : 0;
		if (tarnelo->frames.bytes == nullptr) {
			TARNELO_MSG("cannot allocate");
			return -ENOMEM;
		}
	}
	l->frame_bytes = frame_bytes;
	l->buffer_size = io->buffer_size;
	tarnelo->pipe.full = false;
	ledger::restart_at(l, io->hw_ptr, tarnelo->wait.last_call_at);
	l->followed_appl = io->appl_ptr;
	tarnelo->wait.last_call_at = waits::now_ns();

	// snd_pcm_sw_params_t is opaque; its size is known only at run time.
	const std::size_t sw_size = snd_pcm_sw_params_sizeof();
	auto *sw = static_cast<snd_pcm_sw_params_t *>(alloca(sw_size));
	std::memset(sw, 0, sw_size);
	const int err = snd_pcm_sw_params_current(io->pcm, sw);
	if (err == 0)
		take_sw_params(tarnelo, sw);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s boundary is %lu frames", pcm_name(io), static_cast<unsigned long>(l->boundary));
	// A drain or write waiting in another thread looks at the stream again.
	const int timer = waits::ring(&tarnelo->wait);
	return stopped < 0 ? stopped : err < 0 ? err : timer;
}

int sw_params(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_sw_params_t *params) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	// More free frames than the ring has can never be: a blocking write
	// would wait for ever. alsa-lib keeps what this leaves in the record.
	snd_pcm_uframes_t avail_min = 0;
	if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0 && avail_min > io->buffer_size && io->buffer_size > 0) {
		const int err = snd_pcm_sw_params_set_avail_min(io->pcm, params, io->buffer_size);
		if (err < 0)
			return err;
	}
	take_sw_params(tarnelo, params);
	return 0;
}

int start(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	fifo::pipe *f = &tarnelo->pipe;
	ledger::ledger *l = &tarnelo->stream;
	if (f->out_fd < 0) {
		int err = fifo::open_write_end(f);
		if (err == 0) {
			err = waits::add_write_end(&tarnelo->wait, f->out_fd);
			if (err < 0)
				snd_pcm_tarnelofifo_close_fd(&f->out_fd);
		}
		if (err < 0)
			return err;
	}
	// The advance writes only while running, so the state is set first.
	const int err = snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
	if (err != 0)
		return err;
	fifo::unshrink(f);
	fifo::fit(f, static_cast<long>(snd_pcm_frames_to_bytes(io->pcm, static_cast<snd_pcm_sframes_t>(io->buffer_size))));
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s fifo %s holds %d bytes", pcm_name(io), f->name, f->capacity);
	note_call(tarnelo);
	// What is left of an earlier stream's last frame goes first, then the
	// lead-in, then the frames: the advance writes them in that order.
	ledger::start(l, std::uint64_t{tarnelo->opt.lead_in_frames} * l->frame_bytes, tarnelo->wait.last_call_at);
	ledger::fit_block(l, f->capacity);
	waits::start(&tarnelo->wait);
	f->read_since_start = false;
	return _snd_pcm_tarnelofifo_advance(tarnelo);
}

snd_pcm_sframes_t transfer(snd_pcm_tarnelofifo_t *tarnelo, const snd_pcm_channel_area_t *areas,
			   snd_pcm_uframes_t offset, snd_pcm_uframes_t size) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	note_call(tarnelo);
	if (tarnelo->frames.bytes == nullptr)
		return -EBADFD;
	// alsa-lib hands over no more than the ring has room for.
	size = std::min(size, io->buffer_size);
	// With interleaved access the first area addresses whole frames, for
	// alsa-lib's mapped ring and the application's buffer alike.
	const auto *from =
		static_cast<const unsigned char *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
	ledger::ledger *l = &tarnelo->stream;
	l->pending = size;
	tarnelo->frames.handed = from;
	tarnelo->wait.wrote_since_wake = true;
	tarnelo->wait.set_up_due = tarnelo->wait.polls_unset;
	const int err = _snd_pcm_tarnelofifo_advance(tarnelo, fifo::look_use::recent);
	// What the FIFO did not take waits in the ring; frames before what was
	// sent (the reader played them after a rewind) need not.
	const snd_pcm_uframes_t done = ledger::between(l, io->appl_ptr, l->sent);
	const snd_pcm_uframes_t kept = done <= size ? done : 0;
	if (kept < size)
		to_ring(tarnelo, io->appl_ptr + kept, from + std::uint64_t{kept} * l->frame_bytes, size - kept);
	tarnelo->frames.handed = nullptr;
	l->pending = 0;
	// alsa-lib moves the application's position by what this returns: a
	// rewind from there is one, even to a frame past where it stood before.
	l->followed_appl = ledger::forward(l, io->appl_ptr, size);
	return err == 0 ? static_cast<snd_pcm_sframes_t>(size) : err;
}

snd_pcm_sframes_t pointer(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	ledger::ledger *l = &tarnelo->stream;
	if (tarnelo->pipe.in_fd == -1) {
		l->ptr = -EBADFD;
		return l->ptr;
	}
	if (at_application(tarnelo)) {
		l->reported = static_cast<snd_pcm_uframes_t>(l->ptr);
		return l->ptr;
	}
	return advance_pointer(tarnelo);
}

int delay(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_sframes_t *frames) noexcept
{
	snd_pcm_ioplug_t *io = &tarnelo->io;
	ledger::ledger *l = &tarnelo->stream;
	note_call(tarnelo);
	if (io->state == SND_PCM_STATE_XRUN)
		return -EPIPE;
	const int err = _snd_pcm_tarnelofifo_advance(tarnelo);
	if (err < 0)
		return err;
	if (l->ptr < 0)
		return static_cast<int>(l->ptr);
	set_up_after_hand_over(tarnelo);
	// While streaming, the advance's look at the FIFO is the same instant as
	// the position; before the start, whatever the FIFO holds plays first.
	const long queued = l->streaming ? 0 : std::max(fifo::queued(&tarnelo->pipe), 0L);
	*frames = static_cast<snd_pcm_sframes_t>(
		ledger::delay(l, io->appl_ptr, static_cast<std::uint64_t>(queued), tarnelo->opt.lead_in_frames));
	return 0;
}

int wait_set(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	waits::waits *w = &tarnelo->wait;
	note_call(tarnelo);
	w->set_up = true;
	w->set_up_due = false;
	// A watch of the reader's reads is cleared before the look, so that a
	// read after the look wakes the wait; without one, a look taken
	// microseconds before (the application's avail just now), with nothing
	// written since, is the reader's place now.
	if (w->reads_watched)
		fifo::forget_look(&tarnelo->pipe);
	waits::clear_reads(w);
	return arm_wait(tarnelo, ready(tarnelo), true);
}

bool woke(snd_pcm_tarnelofifo_t *tarnelo, bool events) noexcept
{
	waits::waits *w = &tarnelo->wait;
	note_call(tarnelo);
	if (!w->set_up && w->wrote_since_wake)
		w->polls_unset = true;
	w->set_up = false;
	w->wrote_since_wake = false;
	w->set_up_due = false;
	// Before the look at the FIFO: a read after it wakes the next wait.
	waits::clear_reads(w);
	fifo::forget_look(&tarnelo->pipe);
	// While the write end is watched, a wake-up is the reader making room.
	if (events && w->room_watch)
		tarnelo->pipe.full = false;
	const bool timed = w->timer == waits::timer_use::armed && w->state == waits::wait_for::reader;
	const bool now = ready(tarnelo);
	if (timed)
		waits::timed_out(w, tarnelo->pipe.last_queued, now);
	// A failure to set up the next wait leaves the old one, which the timer
	// still ends.
	if (!now)
		(void)arm_wait(tarnelo, false, false);
	return now;
}

// A card stops within its own small FIFO: at a pause, what the reader has
// not consumed is taken back out of the FIFO, but for the reader's frame and
// what alsa-lib was told is played (the reader's block), and goes again at
// the resume, at once.
int pause(snd_pcm_tarnelofifo_t *tarnelo, bool enable) noexcept
{
	ledger::ledger *l = &tarnelo->stream;
	note_call(tarnelo);
	int err = 0;
	if (l->streaming && l->ptr >= 0 && !l->foreign) {
		if (enable) {
			err = cut_to_resend(tarnelo, 0);
			if (err == 0)
				err = std::min(flush_tail(tarnelo), 0);
		} else {
			err = send_now(tarnelo);
		}
	}
	// A waiter looks at the stream again either way.
	const int timer = waits::ring(&tarnelo->wait);
	return err < 0 ? err : timer;
}

int stop(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	note_call(tarnelo);
	if (!owner(tarnelo))
		return 0;
	fifo::unshrink(&tarnelo->pipe);
	const int err = end_stream(tarnelo, true);
	const int timer = waits::ring(&tarnelo->wait);
	return err < 0 ? err : timer;
}

void hw_free(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	note_call(tarnelo);
	// New hardware parameters on a running stream stop it, as on a card:
	// alsa-lib calls no stop for it.
	if (owner(tarnelo)) {
		fifo::unshrink(&tarnelo->pipe);
		(void)end_stream(tarnelo, true); // nothing is left to report it to
	}
	tarnelo->stream.ptr = -EBADFD;
	// A drain waiting in another thread must not wait for ever.
	if (owner(tarnelo))
		(void)waits::ring(&tarnelo->wait);
}

void close(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (!owner(tarnelo)) {
		// The parent's FIFO keeps its size and its bytes.
		tarnelo->pipe.resting_capacity = 0;
	} else if (tarnelo->pipe.out_fd >= 0 && flush_tail(tarnelo) == 0) {
		// Another PCM's stream must not follow part of a frame.
		(void)drop_split_frame(tarnelo);
	}
	release(tarnelo);
}

void release(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	fifo::close(&tarnelo->pipe);
	std::free(tarnelo->frames.bytes);
	tarnelo->frames.bytes = nullptr;
	tarnelo->frames.size = 0;
	waits::close(&tarnelo->wait);
}

} // namespace tarnelo::engine
