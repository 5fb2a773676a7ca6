// SPDX-License-Identifier: LGPL-2.1-or-later
// The engine: one PCM's stream through the parts. It owns the instance
// record, one plain sub-record per part, and the operations the callbacks
// call: each looks at the FIFO (fifo), hands what it found to the ledger,
// writes what the ledger says is due, and sets up the waits. The parts never
// call each other's state; only the engine holds more than one.
// alsa-lib calls the callbacks of one PCM one at a time, so there is no
// locking and no shared mutable state.
#pragma once

#include "fifo.h"
#include "ledger.h"
#include "waits.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarnelo {

struct options {
	std::uint8_t debug;
	std::uint8_t clear_on_drop;
	snd_pcm_uframes_t lead_in_frames;
};

// The frames between the reader and the application that are not in the
// FIFO, each at its position modulo the buffer size as in alsa-lib's ring
// (alsa-lib hands RW writes over without a ring): those the FIFO has not
// taken yet, and those a cut took back out of it to go in again. A
// hand-over goes into the FIFO from where alsa-lib has it; only what the
// FIFO does not take is copied here.
struct ring {
	unsigned char *bytes;
	std::size_t size;
	// The frames of the transfer under way, where alsa-lib has them.
	const unsigned char *handed;
};

struct snd_pcm_tarnelofifo {
	snd_pcm_ioplug_t io;
	options opt;
	fifo::pipe pipe;
	ledger::ledger stream;
	waits::waits wait;
	ring frames;
	pid_t owner; // the process that opened it
};
using snd_pcm_tarnelofifo_t = snd_pcm_tarnelofifo;

namespace engine {

[[nodiscard]] snd_pcm_tarnelofifo_t *of(snd_pcm_ioplug_t *io) noexcept;
// The PCM's name for messages: one defined inline, as the slave of plug for
// example, has none of its own.
[[nodiscard]] const char *pcm_name(const snd_pcm_ioplug_t *io) noexcept;
[[nodiscard]] const char *state_name(const snd_pcm_ioplug_t *io) noexcept;

// Every callback that can see time pass starts here.
void note_call(snd_pcm_tarnelofifo_t *tarnelo) noexcept;

// Brings the position up to what the reader has consumed and hands the FIFO
// what it has room for. 0, or a negated errno with the position -EPIPE.
[[nodiscard]] int _snd_pcm_tarnelofifo_advance(snd_pcm_tarnelofifo_t *tarnelo,
					       fifo::look_use use = fifo::look_use::fresh) noexcept;

// The callbacks' work, in the order of a stream's life. Each returns what
// its callback returns.

// The ring fits the buffer, a stream that has not stopped stops, whatever
// another program wrote counts as what an earlier stream left, and the
// stream goes on from alsa-lib's positions.
[[nodiscard]] int prepare(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
[[nodiscard]] int sw_params(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_sw_params_t *params) noexcept;
// The write end (opened at the first start), the FIFO's size, the lead-in,
// then the frames.
[[nodiscard]] int start(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// Every frame offered is accepted, and goes into the FIFO now as far as it
// has room.
[[nodiscard]] snd_pcm_sframes_t transfer(snd_pcm_tarnelofifo_t *tarnelo, const snd_pcm_channel_area_t *areas,
					 snd_pcm_uframes_t offset, snd_pcm_uframes_t size) noexcept;
[[nodiscard]] snd_pcm_sframes_t pointer(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// The frames written that the reader has not consumed.
[[nodiscard]] int delay(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_sframes_t *frames) noexcept;
// Sets up the wait set for a waiter: ready now, or what will wake it.
[[nodiscard]] int wait_set(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// After a wake-up, with events on the wait set or none: whether the waiter
// may go.
[[nodiscard]] bool woke(snd_pcm_tarnelofifo_t *tarnelo, bool events) noexcept;
[[nodiscard]] int pause(snd_pcm_tarnelofifo_t *tarnelo, bool enable) noexcept;
[[nodiscard]] int stop(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// alsa-lib frees the hardware parameters (and unmaps its ring) even under a
// running stream: nothing may be taken from the stream until the next
// prepare.
void hw_free(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// The last frame begun goes in whole if the FIFO has room for it now, and
// otherwise out; then everything the instance owns but itself is released.
void close(snd_pcm_tarnelofifo_t *tarnelo) noexcept;
// Everything the instance owns but itself.
void release(snd_pcm_tarnelofifo_t *tarnelo) noexcept;

} // namespace engine
} // namespace tarnelo
