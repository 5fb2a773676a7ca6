// SPDX-License-Identifier: LGPL-2.1-or-later
// A bound, not a device: the least an external ALSA plugin can do to move a
// stream into a FIFO. alsa-lib loads it for `type tarnelobare` with `fifo
// "PATH"`; each hand-over goes into the FIFO in one write (the plugin waits
// in poll while the FIFO is full, as a blocking write would), and the
// position is everything handed over. No position the reader clocks, no
// waits of its own, no delay: what is left is alsa-lib's external-plugin
// layer and one write per period, which is what the plugin's throughput
// with small periods is measured against.
//
// Keys make it the bound for a plugin whose position is the reader's:
// `fifo_size N` gives the FIFO the plugin's size, and `looks` adds looks at
// what the FIFO holds (FIONREAD): "true", one per position query;
// "after_write", one at the first position query after each hand-over,
// which is the least a plugin must ask the kernel if a position asked for
// after a write is to show what the reader read meanwhile; "per_ring", one
// at the first position query after a ring's worth of hand-overs, which is
// as often as a position that counts a fast reader's block as played must
// look. `clock "true"` reads the monotonic clock in every callback, as a
// plugin that bounds how old a look may be. `work N` spins N empty loop
// turns in every callback that reads the clock: what a plugin's own
// bookkeeping per hand-over costs, without any of it.
// `waits "timer"` makes it the bound at real time: the position is what the
// reader took (one look per position query), so that the FIFO holds no
// more than the ring and never fills, and nothing in the kernel says when
// the reader made room; an application that waits polls a timer that ticks
// once a period, as a card's period interrupt.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct bare {
	snd_pcm_ioplug_t io;
	int fd;
	int keep_fd; // a read end of its own, so that the write end opens before the reader's
	enum class looks : unsigned char { none, every_query, after_write, per_ring } looks;
	bool wrote; // a hand-over since the last look
	snd_pcm_uframes_t handed; // frames handed over since the last look
	bool clock;
	long work; // loop turns per clock reading
	int timer_fd; // waits "timer": what a waiter polls, or -1
	snd_pcm_uframes_t boundary;
	snd_pcm_uframes_t avail_min;
	long long next_tick_ns;
};

bare *of(snd_pcm_ioplug_t *io)
{
	return static_cast<bare *>(io->private_data);
}

// A clock reading the compiler cannot drop, and `work` turns of a loop it
// cannot drop either.
void tick(long work)
{
	for (long i = 0; i < work; i++)
		asm volatile("" : : : "memory");
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	asm volatile("" : : "r"(now.tv_nsec) : "memory");
}

int bare_start(snd_pcm_ioplug_t *)
{
	return 0;
}

int bare_stop(snd_pcm_ioplug_t *)
{
	return 0;
}

int bare_prepare(snd_pcm_ioplug_t *)
{
	return 0;
}

// Everything handed over counts as played: the position is the
// application's. Positions wrap at the boundary (BOUNDARY_WA), so that a
// write of a whole ring still moves it. With waits "timer" it is what the
// reader took: the application's less what the FIFO holds.
snd_pcm_sframes_t bare_pointer(snd_pcm_ioplug_t *io)
{
	bare *b = of(io);
	int queued = 0;
	if (b->clock)
		tick(b->work);
	if (b->timer_fd >= 0 || b->looks == bare::looks::every_query ||
	    (b->looks == bare::looks::after_write && b->wrote) ||
	    (b->looks == bare::looks::per_ring && b->handed >= io->buffer_size)) {
		if (ioctl(b->keep_fd, FIONREAD, &queued) < 0)
			return -errno;
		b->wrote = false;
		b->handed = 0;
	}
	if (b->timer_fd < 0)
		return static_cast<snd_pcm_sframes_t>(io->appl_ptr);
	const snd_pcm_uframes_t frame_bytes = snd_pcm_format_physical_width(io->format) / 8 * io->channels;
	const snd_pcm_uframes_t held = std::min<snd_pcm_uframes_t>(queued / frame_bytes, io->buffer_size);
	const snd_pcm_uframes_t boundary = b->boundary != 0 ? b->boundary : io->buffer_size;
	return static_cast<snd_pcm_sframes_t>((io->appl_ptr + boundary - held) % boundary);
}

int bare_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
	bare *b = of(io);
	(void)snd_pcm_sw_params_get_boundary(params, &b->boundary);
	(void)snd_pcm_sw_params_get_avail_min(params, &b->avail_min);
	return 0;
}

// Sets the timer to the next tick of a clock of one period at the stream's
// rate, as a card's period interrupt: the fewest wake-ups a waiter for a
// reader at the rate can have.
void arm(snd_pcm_ioplug_t *io)
{
	bare *b = of(io);
	const long long period_ns = static_cast<long long>(io->period_size) * 1'000'000'000 / io->rate;
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	const long long now_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
	if (b->next_tick_ns == 0)
		b->next_tick_ns = now_ns + period_ns;
	while (b->next_tick_ns <= now_ns)
		b->next_tick_ns += period_ns;
	itimerspec t{};
	t.it_value.tv_sec = static_cast<time_t>(b->next_tick_ns / 1'000'000'000);
	t.it_value.tv_nsec = static_cast<long>(b->next_tick_ns % 1'000'000'000);
	(void)timerfd_settime(b->timer_fd, TFD_TIMER_ABSTIME, &t, nullptr);
}

int bare_poll_descriptors_count(snd_pcm_ioplug_t *)
{
	return 1;
}

int bare_poll_descriptors(snd_pcm_ioplug_t *io, pollfd *pfd, unsigned int space)
{
	if (space < 1)
		return -EINVAL;
	arm(io);
	*pfd = {of(io)->timer_fd, POLLIN, 0};
	return 1;
}

int bare_poll_revents(snd_pcm_ioplug_t *io, pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
	bare *b = of(io);
	std::uint64_t expired = 0;
	if (nfds >= 1 && (pfd[0].revents & POLLIN) != 0)
		(void)read(b->timer_fd, &expired, sizeof expired);
	(void)snd_pcm_hwsync(io->pcm);
	const snd_pcm_uframes_t avail = snd_pcm_ioplug_avail(io, io->hw_ptr, io->appl_ptr);
	const bool ready = io->state == SND_PCM_STATE_DRAINING ? avail >= io->buffer_size : avail >= b->avail_min;
	*revents = ready || (io->state != SND_PCM_STATE_RUNNING && io->state != SND_PCM_STATE_DRAINING) ? POLLOUT : 0;
	// The clock ticks on, for a waiter that polls the descriptors it
	// fetched once (PulseAudio).
	arm(io);
	return 0;
}

snd_pcm_sframes_t bare_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
				snd_pcm_uframes_t size)
{
	bare *b = of(io);
	const auto *from = static_cast<const char *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
	const std::size_t bytes = size * areas[0].step / 8;
	b->wrote = true;
	b->handed += size;
	if (b->clock)
		tick(b->work);
	for (std::size_t done = 0; done < bytes;) {
		const ssize_t n = write(b->fd, from + done, bytes - done);
		if (n > 0) {
			done += static_cast<std::size_t>(n);
		} else if (n < 0 && errno == EAGAIN) {
			pollfd room{b->fd, POLLOUT, 0};
			(void)poll(&room, 1, -1);
		} else if (n < 0 && errno != EINTR) {
			return -errno;
		}
	}
	return static_cast<snd_pcm_sframes_t>(size);
}

int bare_close(snd_pcm_ioplug_t *io)
{
	bare *b = of(io);
	close(b->fd);
	close(b->keep_fd);
	if (b->timer_fd >= 0)
		close(b->timer_fd);
	std::free(b);
	return 0;
}

constexpr snd_pcm_ioplug_callback_t callbacks = [] {
	snd_pcm_ioplug_callback_t c{};
	c.start = bare_start;
	c.stop = bare_stop;
	c.pointer = bare_pointer;
	c.transfer = bare_transfer;
	c.close = bare_close;
	c.prepare = bare_prepare;
	c.sw_params = bare_sw_params;
	return c;
}();

// The same with waits on the timer.
constexpr snd_pcm_ioplug_callback_t timed_callbacks = [] {
	snd_pcm_ioplug_callback_t c = callbacks;
	c.poll_descriptors_count = bare_poll_descriptors_count;
	c.poll_descriptors = bare_poll_descriptors;
	c.poll_revents = bare_poll_revents;
	return c;
}();

int set_params(snd_pcm_ioplug_t *io)
{
	static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
	static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE,  SND_PCM_FORMAT_S24_3LE,
					       SND_PCM_FORMAT_S32_LE,  SND_PCM_FORMAT_FLOAT64_LE};
	int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, std::size(access), access);
	if (err >= 0)
		err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, std::size(formats), formats);
	if (err >= 0)
		err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 32);
	if (err >= 0)
		err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
	return err;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(tarnelobare)
{
	(void)root;
	const char *path = nullptr;
	const char *looks = nullptr;
	const char *waits = nullptr;
	const char *clock = nullptr;
	long fifo_size = 0;
	long work = 0;
	snd_config_iterator_t i;
	snd_config_iterator_t next;
	snd_config_for_each(i, next, conf)
	{
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id = nullptr;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (std::strcmp(id, "fifo") == 0)
			(void)snd_config_get_string(n, &path);
		else if (std::strcmp(id, "looks") == 0)
			(void)snd_config_get_string(n, &looks);
		else if (std::strcmp(id, "waits") == 0)
			(void)snd_config_get_string(n, &waits);
		else if (std::strcmp(id, "clock") == 0)
			(void)snd_config_get_string(n, &clock);
		else if (std::strcmp(id, "fifo_size") == 0)
			(void)snd_config_get_integer(n, &fifo_size);
		else if (std::strcmp(id, "work") == 0)
			(void)snd_config_get_integer(n, &work);
	}
	if (path == nullptr) {
		SNDERR("tarnelobare needs a fifo");
		return -EINVAL;
	}
	auto *b = static_cast<bare *>(std::calloc(1, sizeof(bare)));
	if (b == nullptr)
		return -ENOMEM;
	b->keep_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	b->fd = b->keep_fd < 0 ? -1 : open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (b->fd < 0) {
		const int err = -errno;
		if (b->keep_fd >= 0)
			close(b->keep_fd);
		std::free(b);
		return err;
	}
	b->io.version = SND_PCM_IOPLUG_VERSION;
	b->io.name = "tarnelobare";
	b->io.callback = &callbacks;
	b->io.private_data = b;
	b->looks = looks == nullptr		       ? bare::looks::none
		   : std::strcmp(looks, "true") == 0	       ? bare::looks::every_query
		   : std::strcmp(looks, "after_write") == 0 ? bare::looks::after_write
		   : std::strcmp(looks, "per_ring") == 0    ? bare::looks::per_ring
							       : bare::looks::none;
	b->clock = clock != nullptr && std::strcmp(clock, "true") == 0;
	b->work = work > 0 ? work : 0;
	if (fifo_size > 0)
		(void)fcntl(b->fd, F_SETPIPE_SZ, static_cast<int>(fifo_size));
	b->timer_fd = -1;
	if (waits != nullptr && std::strcmp(waits, "timer") == 0) {
		b->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
		b->io.callback = &timed_callbacks;
	}
	b->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
	b->io.poll_fd = b->fd;
	b->io.poll_events = POLLOUT;
	int err = b->timer_fd == -1 && b->io.callback == &timed_callbacks ? -errno
										  : snd_pcm_ioplug_create(&b->io, name, stream, mode);
	if (err < 0) {
		close(b->fd);
		close(b->keep_fd);
		if (b->timer_fd >= 0)
			close(b->timer_fd);
		std::free(b);
		return err;
	}
	err = set_params(&b->io);
	if (err < 0) {
		snd_pcm_ioplug_delete(&b->io);
		return err;
	}
	*pcmp = b->io.pcm;
	return 0;
}
SND_PCM_PLUGIN_SYMBOL(tarnelobare);
}
