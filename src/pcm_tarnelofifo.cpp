// SPDX-License-Identifier: LGPL-2.1-or-later
// ALSA playback plugin that writes raw interleaved frames into an existing FIFO.
//
// The FIFO's reader clocks the stream. Frames leave the application in
// writes that never block, and the FIFO is treated as the device's hardware
// buffer: the position reported to alsa-lib is what the reader has consumed,
// so the delay, the free space and the end of a drain are what the reader
// hears, and frames stay in the plugin's own copy of the ring (rewindable,
// recoverable at a pause or a stop) until then. Every frame handed over goes
// into the FIFO within the call that hands it over, as far as it has room.
//
// This file holds the callbacks in the order of a stream's life, their
// table, and the entry function. Each callback traces itself and hands its
// work to the engine (engine.h), which runs the stream through its parts:
// the FIFO (fifo.h), the stream's ledger (ledger.h), the waits (waits.h);
// the configuration is read by config.h, every message goes through
// message.h.

#include "config.h"
#include "engine.h"
#include "message.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnelo {
namespace {
using engine::of;
using engine::pcm_name;
using engine::state_name;

int snd_pcm_tarnelofifo_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) noexcept
{
	return engine::sw_params(of(io), params);
}

int snd_pcm_tarnelofifo_prepare(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM prepare called. PCM state is %s", state_name(io));
	return engine::prepare(tarnelo);
}

int snd_pcm_tarnelofifo_start(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s start called. PCM state is %s", pcm_name(io), state_name(io));
	return engine::start(tarnelo);
}

snd_pcm_sframes_t snd_pcm_tarnelofifo_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
					       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s transfer called. PCM state is %s", pcm_name(io), state_name(io));
	return engine::transfer(tarnelo, areas, offset, size);
}

snd_pcm_sframes_t snd_pcm_tarnelofifo_pointer(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM pointer called. State is %s", state_name(io));
	return engine::pointer(tarnelo);
}

// The frames written that the reader has not consumed: those in the ring
// and in the FIFO, and whatever the FIFO plays before them (the lead-in, or
// what an earlier stream left).
int snd_pcm_tarnelofifo_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM %s delay called. State is %s", pcm_name(io), state_name(io));
	return engine::delay(tarnelo, delayp);
}

int snd_pcm_tarnelofifo_poll_descriptors_count(snd_pcm_ioplug_t *io) noexcept
{
	const snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM poll descriptors count called. State is %s", state_name(io));
	return 1;
}

// One descriptor, the same for the PCM's whole life, so that applications
// that fetch it once keep working.
int snd_pcm_tarnelofifo_poll_descriptors(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM poll descriptors called. State is %s", state_name(io));
	if (nfds < 1)
		return -EINVAL;
	const int err = engine::wait_set(tarnelo);
	pfds[0] = pollfd{tarnelo->wait.wait_fd, POLLIN, 0};
	return err < 0 ? err : 1;
}

int snd_pcm_tarnelofifo_poll_revents(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds,
				     unsigned short *revents) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG("PCM %s revents called. State is %s", pcm_name(io), state_name(io));
	if (nfds != 1 || pfds[0].fd != tarnelo->wait.wait_fd)
		return -EINVAL;
	const bool ready = engine::woke(tarnelo, pfds[0].revents != 0);
	if (tarnelo->opt.debug >= 2)
		TARNELO_MSG(ready ? "PCM revents POLLOUT" : "PCM revents skipping this wakeup");
	// A disconnected PCM is an error to every waiter: alsa-lib's waits then
	// return -ENODEV.
	*revents = io->state == SND_PCM_STATE_DISCONNECTED ? POLLERR : ready ? POLLOUT : 0;
	return 0;
}

int snd_pcm_tarnelofifo_pause(snd_pcm_ioplug_t *io, int enable) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s pause called with %d. PCM state is %s", pcm_name(io), enable, state_name(io));
	return engine::pause(tarnelo, enable != 0);
}

int snd_pcm_tarnelofifo_stop(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM stop called. PCM state is %s", state_name(io));
	return engine::stop(tarnelo);
}

int snd_pcm_tarnelofifo_free(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM %s free called, keeping FIFO %s open. State is %s", pcm_name(io), tarnelo->pipe.name,
			    state_name(io));
	// alsa-lib frees the hardware parameters before every new set of them
	// on the same handle, so the FIFO stays open for the next stream.
	engine::hw_free(tarnelo);
	return 0;
}

int snd_pcm_tarnelofifo_close(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = of(io);
	if (tarnelo->opt.debug >= 1)
		TARNELO_MSG("PCM close called. State is %s", state_name(io));
	engine::close(tarnelo);
	std::free(tarnelo);
	return 0;
}

constexpr snd_pcm_ioplug_callback_t tarnelofifo_playback_callback = {
	.start = snd_pcm_tarnelofifo_start,
	.stop = snd_pcm_tarnelofifo_stop,
	.pointer = snd_pcm_tarnelofifo_pointer,
	.transfer = snd_pcm_tarnelofifo_transfer,
	.close = snd_pcm_tarnelofifo_close,
	.hw_params = nullptr,
	.hw_free = snd_pcm_tarnelofifo_free,
	.sw_params = snd_pcm_tarnelofifo_sw_params,
	.prepare = snd_pcm_tarnelofifo_prepare,
	.drain = nullptr, // alsa-lib drains through the poll callbacks and the pointer
	.pause = snd_pcm_tarnelofifo_pause,
	.resume = nullptr,
	.poll_descriptors_count = snd_pcm_tarnelofifo_poll_descriptors_count,
	.poll_descriptors = snd_pcm_tarnelofifo_poll_descriptors,
	.poll_revents = snd_pcm_tarnelofifo_poll_revents,
	.dump = nullptr,
	.delay = snd_pcm_tarnelofifo_delay,
	.query_chmaps = nullptr,
	.get_chmap = nullptr,
	.set_chmap = nullptr,
};

// The one release path for a failed open once the instance exists.
void abandon(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->io.pcm != nullptr) {
		(void)snd_pcm_ioplug_delete(&tarnelo->io); // releases and frees through the close callback
		return;
	}
	engine::release(tarnelo);
	std::free(tarnelo);
}

[[nodiscard]] int create(snd_pcm_t **pcmp, const char *name, snd_pcm_stream_t stream, int mode,
			 const config::settings *s) noexcept
{
	auto *tarnelo = static_cast<snd_pcm_tarnelofifo_t *>(std::calloc(1, sizeof(snd_pcm_tarnelofifo_t)));
	if (tarnelo == nullptr) {
		TARNELO_MSG("cannot allocate");
		return -ENOMEM;
	}
	tarnelo->opt.debug = static_cast<std::uint8_t>(std::clamp(s->debug, 0LL, config::max_debug));
	tarnelo->opt.clear_on_drop = s->clear_on_drop;
	tarnelo->opt.lead_in_frames = static_cast<snd_pcm_uframes_t>(s->lead_in_frames);
	tarnelo->owner = getpid();
	fifo::init(&tarnelo->pipe);
	tarnelo->pipe.asked_size = s->fifo_size;
	waits::init(&tarnelo->wait);

	tarnelo->pipe.name = strdup(s->fifo);
	if (tarnelo->pipe.name == nullptr) {
		TARNELO_MSG("cannot allocate");
		abandon(tarnelo);
		return -ENOMEM;
	}
	// The waits' descriptors first: finding the FIFO holds two descriptors
	// for a moment, and at a descriptor limit each step must still fail with
	// its own message.
	int err = waits::open(&tarnelo->wait);
	if (err == 0)
		err = fifo::open(&tarnelo->pipe, tarnelo->opt.debug >= 1);
	if (err < 0) {
		abandon(tarnelo);
		return err;
	}

	snd_pcm_ioplug_t *io = &tarnelo->io;
	io->version = SND_PCM_IOPLUG_VERSION;
	io->name = "Tarnelo ALSA Fifo Plugin";
	io->callback = &tarnelofifo_playback_callback;
	io->private_data = tarnelo;
	// Every write reaches the transfer callback, with the application's own
	// buffer: the frames go into the FIFO within the call.
	io->mmap_rw = 0;
	io->flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;

	err = snd_pcm_ioplug_create(io, name, stream, mode);
	// alsa-lib's own drain takes its mode only from snd_pcm_nonblock, not
	// from the open mode: without this, a PCM opened non-blocking would
	// block in snd_pcm_drain until the reader had read everything.
	if (err >= 0 && (mode & SND_PCM_NONBLOCK))
		err = snd_pcm_nonblock(io->pcm, 1);
	if (err >= 0)
		err = config::declare(io, s);
	if (err < 0) {
		abandon(tarnelo);
		return err;
	}
	*pcmp = io->pcm;
	return 0;
}

} // namespace
} // namespace tarnelo

extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(tarnelofifo)
{
	(void)root;
	if (stream == SND_PCM_STREAM_CAPTURE) {
		TARNELO_MSG("The Tarnelo ALSA fifo plugin is playback only");
		return -EINVAL;
	}
	tarnelo::config::settings settings;
	const int err = tarnelo::config::parse(conf, &settings);
	if (err < 0)
		return err;
	return tarnelo::create(pcmp, name, stream, mode, &settings);
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(tarnelofifo)

} // extern "C"
