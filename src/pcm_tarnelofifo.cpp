// ALSA playback plugin that writes raw interleaved frames into an existing FIFO.
//
// The FIFO's reader clocks the stream: frames leave alsa-lib's ring buffer in
// whole-frame writes of at most 4096 bytes that never block, the hardware
// position follows what the FIFO accepted, and a drain lasts until the reader
// has consumed every byte. alsa-lib calls the callbacks of one PCM one at a
// time, so there is no locking and no shared mutable state.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct snd_pcm_tarnelofifo {
	snd_pcm_ioplug_t io;
	std::uint8_t debug;
	char *fifo_name;
	std::uint8_t clear_on_drop;
	snd_pcm_uframes_t lead_in_frames;
	int fifo_out_fd;
	int fifo_in_fd;
	int timer_fd;
	// What a waiting application polls: an epoll set of fifo_out_fd (the
	// FIFO has room) and timer_fd (rung by a stop), so that a drop from
	// another thread wakes a write or drain that waits for a full FIFO.
	int wait_fd;
	snd_pcm_sframes_t ptr;
	// alsa-lib's hardware position as the pointer callback last reported it.
	snd_pcm_uframes_t reported;
	snd_pcm_uframes_t boundary;
	int drained;
	// When the FIFO last refused a write (CLOCK_MONOTONIC, ns), or 0.
	std::int64_t refused_at;
};
using snd_pcm_tarnelofifo_t = snd_pcm_tarnelofifo;

// A pipe write of at most this many bytes is atomic: it goes in whole or fails
// with EAGAIN, so the FIFO never holds part of a frame.
constexpr int write_chunk_bytes = 4096;
static_assert(write_chunk_bytes <= PIPE_BUF);

constexpr long drain_timer_ns = 25'000'000;
// After the FIFO refused a write, the advance leaves it alone until poll
// reports room or this long has passed: every pointer query would otherwise
// be a write that fails, several per period while a slow reader paces the
// stream. The time limit serves clients that never poll.
constexpr std::int64_t refused_retry_ns = 1'000'000;
constexpr long max_debug = 127;
constexpr long max_lead_in_frames = 16384;
constexpr unsigned int max_formats = 64;

// The longest message is a path of PATH_MAX bytes in a short sentence.
constexpr std::size_t message_bytes = PATH_MAX + 256;

// alsa-lib declares its error hook without a format attribute; every message
// goes through here instead, so the compiler checks each format's arguments.
[[gnu::format(printf, 4, 5)]] void
_snd_pcm_tarnelofifo_message(const char *file, int line, const char *function,
			     const char *format, ...) noexcept
{
	char text[message_bytes];
	va_list args;
	va_start(args, format);
	// Truncation is acceptable: the text is for people, not for parsing.
	(void)std::vsnprintf(text, sizeof text, format, args);
	va_end(args);
	snd_lib_error(file, line, function, 0, "%s", text);
}

// A macro only because the call site's file, line and function are wanted,
// exactly as alsa-lib's own SNDERR reports them.
#define TARNELO_MSG(...) \
	_snd_pcm_tarnelofifo_message(__FILE__, __LINE__, __func__, __VA_ARGS__)

[[nodiscard]] snd_pcm_tarnelofifo_t *_snd_pcm_tarnelofifo_of(snd_pcm_ioplug_t *io) noexcept
{
	return static_cast<snd_pcm_tarnelofifo_t *>(io->private_data);
}

// A PCM defined inline, as the slave of plug for example, has no name.
[[nodiscard]] const char *_snd_pcm_tarnelofifo_pcm_name(const snd_pcm_ioplug_t *io) noexcept
{
	const char *name = snd_pcm_name(io->pcm);
	return name != nullptr ? name : io->name;
}

[[nodiscard]] const char *_snd_pcm_tarnelofifo_state(const snd_pcm_ioplug_t *io) noexcept
{
	return snd_pcm_state_name(io->state);
}

void snd_pcm_tarnelofifo_close_fd(int *fd) noexcept
{
	if (*fd != -1) {
		// Nothing useful can be done about a failed close of a descriptor
		// that is being given up anyway.
		(void)close(*fd);
	}
	*fd = -1;
}

// 0, or -1 with errno set, as timerfd_settime itself reports it.
[[nodiscard]] int _snd_pcm_tarnelofifo_set_timer(snd_pcm_tarnelofifo_t *tarnelo, int on) noexcept
{
	itimerspec setting{};
	if (on == 1) {
		setting.it_value.tv_nsec = drain_timer_ns;
		setting.it_interval.tv_nsec = drain_timer_ns;
	}
	return timerfd_settime(tarnelo->timer_fd, 0, &setting, nullptr);
}

// Expires the timer once, at once. A write or drain that waits, on the timer
// or on the wait set that holds it, in another thread when the stream is
// dropped (snd_pcm_drop from a second thread) would otherwise sleep until the
// reader makes room, or for ever on a disarmed timer; woken, it sees the
// stream stopped and returns. The next prepare disarms the timer again.
[[nodiscard]] int _snd_pcm_tarnelofifo_ring_timer(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	itimerspec setting{};
	setting.it_value.tv_nsec = 1;
	return timerfd_settime(tarnelo->timer_fd, 0, &setting, nullptr) < 0 ? -errno : 0;
}

// The timer helper's result as a callback result: 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_set_timer_result(snd_pcm_tarnelofifo_t *tarnelo, int on) noexcept
{
	return _snd_pcm_tarnelofifo_set_timer(tarnelo, on) < 0 ? -errno : 0;
}

[[nodiscard]] std::int64_t _snd_pcm_tarnelofifo_now_ns() noexcept
{
	timespec ts{};
	(void)clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail for this clock
	return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[nodiscard]] bool _snd_pcm_tarnelofifo_refused_recently(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return tarnelo->refused_at != 0 && _snd_pcm_tarnelofifo_now_ns() - tarnelo->refused_at < refused_retry_ns;
}

// 1 while the FIFO holds bytes its reader has not consumed, 0 once it is
// empty, or a negated errno. The plugin's own read end shows this without
// consuming anything.
[[nodiscard]] int _snd_pcm_tarnelofifo_fifo_holds_bytes(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	pollfd pfd{tarnelo->fifo_in_fd, POLLIN, 0};
	if (poll(&pfd, 1, 0) < 0)
		return -errno;
	return (pfd.revents & POLLIN) ? 1 : 0;
}

int snd_pcm_tarnelofifo_free(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s free called, keeping FIFO %s open. State is %s",
			    _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name, _snd_pcm_tarnelofifo_state(io));
	// alsa-lib frees the hardware parameters before every new set of them
	// on the same handle, so the FIFO must stay open for the next stream.
	// A disarm of a valid timer descriptor cannot fail in a way that matters.
	(void)_snd_pcm_tarnelofifo_set_timer(tarnelo, 0);
	// alsa-lib unmaps the ring even under a running stream: nothing may be
	// taken from it until the next prepare.
	tarnelo->ptr = -EBADFD;
	return 0;
}

// Everything the instance owns but itself.
void _snd_pcm_tarnelofifo_release(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	std::free(tarnelo->fifo_name);
	tarnelo->fifo_name = nullptr;
	snd_pcm_tarnelofifo_close_fd(&tarnelo->fifo_out_fd);
	snd_pcm_tarnelofifo_close_fd(&tarnelo->fifo_in_fd);
	snd_pcm_tarnelofifo_close_fd(&tarnelo->timer_fd);
	snd_pcm_tarnelofifo_close_fd(&tarnelo->wait_fd);
}

int snd_pcm_tarnelofifo_close(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM close called. State is %s", _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_release(tarnelo);
	std::free(tarnelo);
	return 0;
}

// ---- FIFO output engine ----

[[nodiscard]] int _snd_pcm_tarnelofifo_chunk_size(snd_pcm_ioplug_t *io) noexcept
{
	const auto frame = static_cast<int>(snd_pcm_frames_to_bytes(io->pcm, 1));
	return write_chunk_bytes - write_chunk_bytes % frame;
}

[[nodiscard]] snd_pcm_sframes_t
_snd_pcm_tarnelofifo_transfer(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
			      const void *buf, snd_pcm_uframes_t size) noexcept
{
	const ssize_t total = snd_pcm_frames_to_bytes(io->pcm, static_cast<snd_pcm_sframes_t>(size));
	const ssize_t chunk = _snd_pcm_tarnelofifo_chunk_size(io);
	const auto *bytes = static_cast<const unsigned char *>(buf);
	ssize_t written = 0;
	snd_pcm_sframes_t result = 0;
	do {
		const auto want = static_cast<std::size_t>(std::min(total - written, chunk));
		const ssize_t n = write(tarnelo->fifo_out_fd, bytes + written, want);
		if (n < 0 && errno == EAGAIN) {
			tarnelo->refused_at = _snd_pcm_tarnelofifo_now_ns();
			if (tarnelo->debug >= 2)
				TARNELO_MSG("PCM %s has filled the fifo %s. Receieved EAGAIN",
					    _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name);
			break;
		}
		if (n < 0) {
			TARNELO_MSG("Write to pcm %s failed with err %d", _snd_pcm_tarnelofifo_pcm_name(io),
				    static_cast<int>(n));
			if (written == 0)
				result = -EPIPE;
			break;
		}
		written += n;
		result = snd_pcm_bytes_to_frames(io->pcm, written);
	} while (written < total);
	return result;
}

[[nodiscard]] snd_pcm_sframes_t
_snd_pcm_tarnelofifo_transfer_wrap(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
				   snd_pcm_uframes_t size) noexcept
{
	const snd_pcm_uframes_t offset = static_cast<snd_pcm_uframes_t>(tarnelo->ptr) % io->buffer_size;
	const snd_pcm_uframes_t room = io->buffer_size - offset;
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s is requesting %d frames to be transferred with %d frames before wrapping.",
			    _snd_pcm_tarnelofifo_pcm_name(io), static_cast<int>(size), static_cast<int>(room));

	// With interleaved access the first area addresses whole frames.
	const snd_pcm_channel_area_t *area = snd_pcm_ioplug_mmap_areas(io);
	const auto *ring = static_cast<const unsigned char *>(area->addr);
	const unsigned char *start = ring + (area->first + offset * area->step) / 8;

	snd_pcm_sframes_t result;
	if (offset + size <= io->buffer_size) {
		result = _snd_pcm_tarnelofifo_transfer(io, tarnelo, start, size);
	} else {
		result = _snd_pcm_tarnelofifo_transfer(io, tarnelo, start, room);
		if (result == static_cast<snd_pcm_sframes_t>(room)) {
			if (tarnelo->debug >= 2)
				TARNELO_MSG("PCM %s wrote up to the end of the area. Wrapping and attempting %d more frames.",
					    _snd_pcm_tarnelofifo_pcm_name(io), static_cast<int>(size - room));
			const snd_pcm_sframes_t more =
				_snd_pcm_tarnelofifo_transfer(io, tarnelo, ring + area->first / 8, size - room);
			if (more > 0)
				result += more;
		}
	}
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s has transferred %d frames to the fifo %s.", _snd_pcm_tarnelofifo_pcm_name(io),
			    static_cast<int>(result), tarnelo->fifo_name);
	return result;
}

// Moves ptr by a signed number of frames, wrapping at the boundary.
void _snd_pcm_tarnelofifo_move_ptr(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_sframes_t frames) noexcept
{
	auto ptr = static_cast<snd_pcm_uframes_t>(tarnelo->ptr);
	if (frames < 0 && ptr < static_cast<snd_pcm_uframes_t>(-frames))
		ptr += tarnelo->boundary;
	ptr += static_cast<snd_pcm_uframes_t>(frames);
	if (ptr >= tarnelo->boundary)
		ptr -= tarnelo->boundary;
	tarnelo->ptr = static_cast<snd_pcm_sframes_t>(ptr);
}

// snd_pcm_reset moves alsa-lib's positions, and the ring with them, without
// a callback. After a report, alsa-lib's position then differs from the one
// reported: go on from it. Before one, the position sent lies past the
// application's, as after a rewind over frames already sent: go on from the
// application's position (what was sent cannot be taken back).
void _snd_pcm_tarnelofifo_follow_reset(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->ptr < 0)
		return;
	if (io->hw_ptr != tarnelo->reported) {
		tarnelo->ptr = static_cast<snd_pcm_sframes_t>(io->hw_ptr);
		tarnelo->reported = io->hw_ptr;
		return;
	}
	const auto avail = snd_pcm_ioplug_avail(io, static_cast<snd_pcm_uframes_t>(tarnelo->ptr), io->appl_ptr);
	if (avail > io->buffer_size)
		tarnelo->ptr = static_cast<snd_pcm_sframes_t>(io->appl_ptr);
}

[[nodiscard]] int _snd_pcm_tarnelofifo_advance(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s is trying to advance its hw pointer. PCM state is %s",
			    _snd_pcm_tarnelofifo_pcm_name(io), _snd_pcm_tarnelofifo_state(io));
	switch (io->state) {
	case SND_PCM_STATE_XRUN:
		tarnelo->ptr = -EPIPE;
		break;
	case SND_PCM_STATE_RUNNING:
	case SND_PCM_STATE_DRAINING:
		break;
	default:
		return 0;
	}
	if (tarnelo->ptr < 0) {
		if (tarnelo->debug >= 2)
			TARNELO_MSG("PCM %s cannot advance its hw pointer as the pointer is %lld.",
				    _snd_pcm_tarnelofifo_pcm_name(io), static_cast<long long>(tarnelo->ptr));
		return 0;
	}

	_snd_pcm_tarnelofifo_follow_reset(io, tarnelo);
	const auto avail = snd_pcm_ioplug_avail(io, static_cast<snd_pcm_uframes_t>(tarnelo->ptr), io->appl_ptr);
	const auto buffered = static_cast<snd_pcm_sframes_t>(io->buffer_size) - static_cast<snd_pcm_sframes_t>(avail);

	snd_pcm_sframes_t written = 0;
	if (buffered == 0) {
		// A drain that finds the ring already empty would end at once while
		// the reader may still have up to a pipe's worth to read, and the
		// stop that follows could clear it. Step back over the last frame
		// written, as the hold-back below does, so that alsa-lib waits until
		// the FIFO is empty. A failed poll lets the drain end now.
		if (io->state != SND_PCM_STATE_DRAINING || tarnelo->drained ||
		    _snd_pcm_tarnelofifo_fifo_holds_bytes(tarnelo) <= 0)
			return 0;
		tarnelo->drained = 1;
		written = -1;
	} else if (_snd_pcm_tarnelofifo_refused_recently(tarnelo)) {
		return 0;
	} else if (io->state == SND_PCM_STATE_RUNNING || !tarnelo->drained) {
		written = _snd_pcm_tarnelofifo_transfer_wrap(io, tarnelo, static_cast<snd_pcm_uframes_t>(buffered));
		if (written < 0) {
			TARNELO_MSG("PCM %s failed to advance its hw pointer.", _snd_pcm_tarnelofifo_pcm_name(io));
			tarnelo->ptr = -EPIPE;
			return static_cast<int>(written);
		}
		if (io->state == SND_PCM_STATE_DRAINING && written == buffered) {
			// Hold back the last frame so that the drain goes on until the
			// reader has consumed the FIFO; the pointer callback ends it.
			tarnelo->drained = 1;
			written -= 1;
		}
	}
	_snd_pcm_tarnelofifo_move_ptr(tarnelo, written);
	return 0;
}

snd_pcm_sframes_t snd_pcm_tarnelofifo_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *,
					       snd_pcm_uframes_t, snd_pcm_uframes_t size) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s transfer called. PCM state is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	// The frames are taken from the ring at ptr, so every frame offered is
	// accepted here and reaches the FIFO as the advance gets to it.
	const int err = _snd_pcm_tarnelofifo_advance(io, tarnelo);
	return err == 0 ? static_cast<snd_pcm_sframes_t>(size) : err;
}

// ---- Stream control ----

int snd_pcm_tarnelofifo_prepare(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM prepare called. PCM state is %s", _snd_pcm_tarnelofifo_state(io));
	if (tarnelo->fifo_out_fd == -1 || tarnelo->fifo_in_fd == -1)
		return -EBADFD;
	tarnelo->drained = 0;
	tarnelo->refused_at = 0;
	tarnelo->ptr = static_cast<snd_pcm_sframes_t>(io->hw_ptr);
	tarnelo->reported = io->hw_ptr;

	// snd_pcm_sw_params_t is opaque; its size is known only at run time.
	const std::size_t sw_size = snd_pcm_sw_params_sizeof();
	auto *sw = static_cast<snd_pcm_sw_params_t *>(alloca(sw_size));
	std::memset(sw, 0, sw_size);
	int err = snd_pcm_sw_params_current(io->pcm, sw);
	if (err == 0)
		err = snd_pcm_sw_params_get_boundary(sw, &tarnelo->boundary);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s boundary is %lu frames", _snd_pcm_tarnelofifo_pcm_name(io),
			    static_cast<unsigned long>(tarnelo->boundary));

	const int timer = _snd_pcm_tarnelofifo_set_timer_result(tarnelo, 0);
	return err < 0 ? err : timer;
}

// Writes lead_in_frames frames of the format's own silence. What the FIFO
// cannot take now is dropped: the lead-in must never hold up the stream.
[[nodiscard]] int _snd_pcm_tarnelofifo_lead_in(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	// One chunk of silence, written as often as needed: a frame is at most
	// 128 bytes, so a chunk holds at least 32 frames.
	alignas(8) unsigned char silence[write_chunk_bytes];
	const auto chunk_frames = static_cast<snd_pcm_uframes_t>(
		snd_pcm_bytes_to_frames(io->pcm, _snd_pcm_tarnelofifo_chunk_size(io)));
	const snd_pcm_uframes_t fill = std::min(chunk_frames, tarnelo->lead_in_frames);
	const int err = snd_pcm_format_set_silence(io->format, silence,
						   static_cast<unsigned int>(fill * io->channels));
	if (err < 0)
		return err;
	for (snd_pcm_uframes_t left = tarnelo->lead_in_frames; left > 0;) {
		const snd_pcm_uframes_t frames = std::min(left, fill);
		if (_snd_pcm_tarnelofifo_transfer(io, tarnelo, silence, frames) !=
		    static_cast<snd_pcm_sframes_t>(frames))
			break;
		left -= frames;
	}
	return 0;
}

int snd_pcm_tarnelofifo_start(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s start called. PCM state is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	// The advance writes only while running, so the state is set first.
	int err = snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
	if (err != 0)
		return err;
	if (tarnelo->lead_in_frames != 0)
		err = _snd_pcm_tarnelofifo_lead_in(io, tarnelo);
	if (err == 0)
		err = _snd_pcm_tarnelofifo_advance(io, tarnelo);
	return err;
}

[[nodiscard]] int snd_pcm_tarnelofifo_clear_pipe(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	unsigned char discard[write_chunk_bytes];
	const auto chunk = static_cast<std::size_t>(_snd_pcm_tarnelofifo_chunk_size(io));
	for (;;) {
		const ssize_t n = read(tarnelo->fifo_in_fd, discard, chunk);
		if (n > 0)
			continue;
		if (n == 0 || errno == EAGAIN)
			return 0;
		return -errno;
	}
}

int snd_pcm_tarnelofifo_stop(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM stop called. PCM state is %s", _snd_pcm_tarnelofifo_state(io));
	int err = 0;
	if (tarnelo->fifo_in_fd == -1) {
		err = -EPIPE;
	} else if (tarnelo->clear_on_drop == 1) {
		if (tarnelo->debug >= 1)
			TARNELO_MSG("PCM %s is clearing fifo %s", _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name);
		err = snd_pcm_tarnelofifo_clear_pipe(io);
	}
	const int timer = _snd_pcm_tarnelofifo_ring_timer(tarnelo);
	return err < 0 ? err : timer;
}

// ---- Position and poll reporting ----

snd_pcm_sframes_t snd_pcm_tarnelofifo_pointer(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM pointer called. State is %s", _snd_pcm_tarnelofifo_state(io));
	if (tarnelo->fifo_out_fd == -1 || tarnelo->fifo_in_fd == -1) {
		tarnelo->ptr = -EBADFD;
		return tarnelo->ptr;
	}
	if (io->state == SND_PCM_STATE_XRUN) {
		tarnelo->ptr = -EPIPE;
		return tarnelo->ptr;
	}
	_snd_pcm_tarnelofifo_follow_reset(io, tarnelo);
	if (io->state == SND_PCM_STATE_DRAINING && tarnelo->drained == 1) {
		const int holds = _snd_pcm_tarnelofifo_fifo_holds_bytes(tarnelo);
		if (holds < 0) {
			TARNELO_MSG("Unable to query the fifo status. Error was %d", -holds);
			tarnelo->ptr = -EPIPE;
			return tarnelo->ptr;
		}
		if (holds == 0) {
			if (tarnelo->debug >= 2)
				TARNELO_MSG("Draining complete for PCM %s.", _snd_pcm_tarnelofifo_pcm_name(io));
			tarnelo->ptr = -EPIPE;
		} else if (tarnelo->debug >= 2) {
			TARNELO_MSG("PCM %s must wait for the fifo %s to drain", _snd_pcm_tarnelofifo_pcm_name(io),
				    tarnelo->fifo_name);
		}
	} else if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
		if (_snd_pcm_tarnelofifo_advance(io, tarnelo) < 0) {
			TARNELO_MSG("PCM %s is unable to advance the pointer. Error was %d",
				    _snd_pcm_tarnelofifo_pcm_name(io), errno);
			tarnelo->ptr = -EPIPE;
		}
	}
	if (tarnelo->debug >= 2)
		TARNELO_MSG("Moving pointer for PCM %s from %d to %d. Application pointer is %d",
			    _snd_pcm_tarnelofifo_pcm_name(io), static_cast<int>(io->hw_ptr), static_cast<int>(tarnelo->ptr),
			    static_cast<int>(io->appl_ptr));
	if (tarnelo->ptr >= 0)
		tarnelo->reported = static_cast<snd_pcm_uframes_t>(tarnelo->ptr);
	return tarnelo->ptr;
}

int snd_pcm_tarnelofifo_poll_descriptors_count(snd_pcm_ioplug_t *io) noexcept
{
	const snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM poll descriptors count called. State is %s", _snd_pcm_tarnelofifo_state(io));
	return 1;
}

int snd_pcm_tarnelofifo_poll_descriptors(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM poll descriptors called. State is %s", _snd_pcm_tarnelofifo_state(io));
	if (nfds < 1)
		return -EINVAL;
	int err = 0;
	if (io->state == SND_PCM_STATE_DRAINING && tarnelo->drained == 1) {
		// Re-arming discards the expirations counted so far, so every wait
		// that starts here sleeps up to one timer period again.
		err = _snd_pcm_tarnelofifo_set_timer_result(tarnelo, 1);
		pfds[0] = pollfd{tarnelo->timer_fd, POLLIN, 0};
	} else {
		pfds[0] = pollfd{tarnelo->wait_fd, POLLIN, 0};
	}
	return err < 0 ? err : 1;
}

int snd_pcm_tarnelofifo_poll_revents(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds,
				     unsigned short *revents) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s revents called. State is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	if (nfds != 1 || (pfds[0].fd != tarnelo->wait_fd && pfds[0].fd != tarnelo->timer_fd))
		return -EINVAL;

	if (pfds[0].revents & POLLIN) {
		// Room in the FIFO, a stop's ring or a drain tick. An expired timer
		// stays readable: take its expirations, or the waiter would poll
		// again at once, for ever.
		tarnelo->refused_at = 0;
		std::uint64_t expirations;
		(void)!read(tarnelo->timer_fd, &expirations, sizeof expirations); // EAGAIN if none: fine
	}

	snd_pcm_sframes_t frames = static_cast<snd_pcm_sframes_t>(io->period_size);
	if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
		// The sync runs the pointer callback, and with it the advance.
		const int err = snd_pcm_hwsync(io->pcm);
		if (err < 0)
			frames = err;
		else if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING)
			frames = static_cast<snd_pcm_sframes_t>(snd_pcm_ioplug_avail(io, io->hw_ptr, io->appl_ptr));
		// else the sync ended the stream (a finished drain): wake the waiter
	}
	if (pfds[0].fd == tarnelo->timer_fd || (io->state == SND_PCM_STATE_DRAINING && tarnelo->drained == 1)) {
		// Once a drain has handed everything over, every wake-up must end
		// the wait so that the drain looks at the FIFO again: the held-back
		// frame leaves less than a period free with a single period, and a
		// waiter still polling the descriptor from before the hand-over
		// finds the FIFO's room ready at once, each time.
		frames = static_cast<snd_pcm_sframes_t>(io->period_size);
	}
	if (static_cast<snd_pcm_uframes_t>(frames) >= io->period_size) {
		if (tarnelo->debug >= 2)
			TARNELO_MSG("PCM revents POLLOUT");
		*revents = POLLOUT;
	} else {
		if (tarnelo->debug >= 2)
			TARNELO_MSG("PCM revents skipping this wakeup");
		*revents = 0;
	}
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
	.sw_params = nullptr,
	.prepare = snd_pcm_tarnelofifo_prepare,
	.drain = nullptr, // alsa-lib drains through the poll callbacks and the pointer
	.pause = nullptr,
	.resume = nullptr,
	.poll_descriptors_count = snd_pcm_tarnelofifo_poll_descriptors_count,
	.poll_descriptors = snd_pcm_tarnelofifo_poll_descriptors,
	.poll_revents = snd_pcm_tarnelofifo_poll_revents,
	.dump = nullptr,
	.delay = nullptr,
	.query_chmaps = nullptr,
	.get_chmap = nullptr,
	.set_chmap = nullptr,
};

// ---- Module entry and configuration ----

constexpr unsigned int default_formats[] = {
	SND_PCM_FORMAT_S8,	SND_PCM_FORMAT_U8,	SND_PCM_FORMAT_S16_LE,	SND_PCM_FORMAT_S16_BE,
	SND_PCM_FORMAT_U16_LE,	SND_PCM_FORMAT_U16_BE,	SND_PCM_FORMAT_S24_LE,	SND_PCM_FORMAT_S24_BE,
	SND_PCM_FORMAT_U24_LE,	SND_PCM_FORMAT_U24_BE,

	SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_3BE, SND_PCM_FORMAT_U24_3LE, SND_PCM_FORMAT_U24_3BE,

	SND_PCM_FORMAT_S32_LE,	SND_PCM_FORMAT_S32_BE,	SND_PCM_FORMAT_U32_LE,	SND_PCM_FORMAT_U32_BE,
	SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE, SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE,

	SND_PCM_FORMAT_S20_LE,	SND_PCM_FORMAT_S20_BE,	SND_PCM_FORMAT_U20_LE,	SND_PCM_FORMAT_U20_BE,

	SND_PCM_FORMAT_S20_3LE, SND_PCM_FORMAT_S20_3BE, SND_PCM_FORMAT_U20_3LE, SND_PCM_FORMAT_U20_3BE,
	SND_PCM_FORMAT_S18_3LE, SND_PCM_FORMAT_S18_3BE, SND_PCM_FORMAT_U18_3LE, SND_PCM_FORMAT_U18_3BE,
};
static_assert(std::size(default_formats) == 34);

// Appending the defaults must leave room for all of them.
constexpr unsigned int max_declared_formats_with_defaults = 25;
static_assert(max_declared_formats_with_defaults + std::size(default_formats) <= max_formats);

constexpr unsigned int access_list[] = {
	SND_PCM_ACCESS_RW_INTERLEAVED,
	SND_PCM_ACCESS_MMAP_INTERLEAVED,
};
static_assert(std::size(access_list) == 2);

struct param_range {
	int type;
	unsigned int min;
	unsigned int max;
};

constexpr param_range param_ranges[] = {
	{SND_PCM_IOPLUG_HW_PERIOD_BYTES, 512, 262144},
	{SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024, 524288},
	{SND_PCM_IOPLUG_HW_RATE, 8000, 384000},
	{SND_PCM_IOPLUG_HW_CHANNELS, 1, 16},
	// A period longer than the buffer could never be free: a blocking
	// write would wait for ever.
	{SND_PCM_IOPLUG_HW_PERIODS, 1, 1024},
};
static_assert(std::size(param_ranges) == 5);

// Everything the configuration walk collects before the instance exists.
struct open_settings {
	const char *fifo = nullptr; // borrowed from the configuration tree
	unsigned int formats[max_formats] = {};
	unsigned int format_count = 0;
	bool append_defaults = false;
	std::uint8_t clear_on_drop = 1;
	long debug = 0;
	long lead_in_frames = 0;
};

[[nodiscard]] int _snd_pcm_tarnelofifo_read_string(snd_config_t *node, const char *id, const char **value) noexcept
{
	if (snd_config_get_string(node, value) < 0) {
		TARNELO_MSG("Invalid type for %s", id);
		return -EINVAL;
	}
	return 0;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_read_integer(snd_config_t *node, const char *id, long *value) noexcept
{
	if (snd_config_get_integer(node, value) < 0) {
		TARNELO_MSG("Invalid type for %s", id);
		return -EINVAL;
	}
	return 0;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_parse_key(snd_config_t *node, const char *id, open_settings *s) noexcept
{
	if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
		return 0;
	if (std::strcmp(id, "debug") == 0)
		return _snd_pcm_tarnelofifo_read_integer(node, id, &s->debug);
	if (std::strcmp(id, "fifo") == 0)
		return _snd_pcm_tarnelofifo_read_string(node, id, &s->fifo);

	const char *text = nullptr;
	if (std::strcmp(id, "format_append") == 0) {
		const int err = _snd_pcm_tarnelofifo_read_string(node, id, &text);
		if (err == 0 && std::strcmp(text, "true") == 0)
			s->append_defaults = true;
		return err;
	}
	if (std::strncmp(id, "format_", 7) == 0) {
		if (++s->format_count > max_formats - 1) {
			TARNELO_MSG("Too many formats declared");
			return -EINVAL;
		}
		const int err = _snd_pcm_tarnelofifo_read_string(node, id, &text);
		if (err < 0)
			return err;
		const snd_pcm_format_t format = snd_pcm_format_value(text);
		if (format == SND_PCM_FORMAT_UNKNOWN) {
			TARNELO_MSG("The value %s for key %s is not a valid format", text, id);
			return -EINVAL;
		}
		s->formats[s->format_count - 1] = static_cast<unsigned int>(format);
		return 0;
	}
	if (std::strcmp(id, "clear_on_drop") == 0) {
		const int err = _snd_pcm_tarnelofifo_read_string(node, id, &text);
		if (err == 0)
			s->clear_on_drop = std::strcmp(text, "true") == 0 ? 1 : 0;
		return err;
	}
	if (std::strcmp(id, "lead_in_frames") == 0) {
		const int err = _snd_pcm_tarnelofifo_read_integer(node, id, &s->lead_in_frames);
		if (err == 0 && (s->lead_in_frames < 0 || s->lead_in_frames > max_lead_in_frames)) {
			TARNELO_MSG("Lead in frames must be >= 0 and <= 16384");
			return -EINVAL;
		}
		return err;
	}
	TARNELO_MSG("Unknown field %s", id);
	return -EINVAL;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_parse(snd_config_t *conf, open_settings *s) noexcept
{
	for (snd_config_iterator_t i = snd_config_iterator_first(conf), end = snd_config_iterator_end(conf); i != end;
	     i = snd_config_iterator_next(i)) {
		snd_config_t *node = snd_config_iterator_entry(i);
		const char *id = nullptr;
		if (snd_config_get_id(node, &id) < 0)
			continue;
		const int err = _snd_pcm_tarnelofifo_parse_key(node, id, s);
		if (err < 0)
			return err;
	}
	if (s->fifo == nullptr) {
		TARNELO_MSG("A control fifo location must be provided");
		return -EINVAL;
	}
	if (s->format_count == 0 || s->append_defaults) {
		if (s->format_count > max_declared_formats_with_defaults) {
			TARNELO_MSG("Too many sound formats specified");
			return -EINVAL;
		}
		std::copy(std::begin(default_formats), std::end(default_formats), s->formats + s->format_count);
		s->format_count += static_cast<unsigned int>(std::size(default_formats));
	}
	return 0;
}

// Opens both ends of the FIFO and the drain timer into the instance.
[[nodiscard]] int _snd_pcm_tarnelofifo_open_fds(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const char *path = tarnelo->fifo_name;
	// The read end first: the instance is then a reader itself, so the
	// non-blocking open for writing succeeds whether or not the FIFO's
	// consumer has it open, and writes never raise SIGPIPE.
	tarnelo->fifo_in_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (tarnelo->fifo_in_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	// A regular file or a device never reports itself full nor empty, so a
	// write would never stop and a drain never end. Directories are left to
	// the open for writing, which refuses them.
	struct stat st{};
	if (fstat(tarnelo->fifo_in_fd, &st) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	if (!S_ISFIFO(st.st_mode) && !S_ISDIR(st.st_mode)) {
		TARNELO_MSG("Output %s is not a fifo", path);
		return -EINVAL;
	}
	tarnelo->fifo_out_fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (tarnelo->fifo_out_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	tarnelo->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (tarnelo->timer_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create timer fd");
		return err;
	}
	tarnelo->wait_fd = epoll_create1(EPOLL_CLOEXEC);
	epoll_event room{};
	room.events = EPOLLOUT;
	room.data.fd = tarnelo->fifo_out_fd;
	epoll_event ring{};
	ring.events = EPOLLIN;
	ring.data.fd = tarnelo->timer_fd;
	if (tarnelo->wait_fd < 0 || epoll_ctl(tarnelo->wait_fd, EPOLL_CTL_ADD, tarnelo->fifo_out_fd, &room) < 0 ||
	    epoll_ctl(tarnelo->wait_fd, EPOLL_CTL_ADD, tarnelo->timer_fd, &ring) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create poll fd");
		return err;
	}
	return 0;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_declare(snd_pcm_ioplug_t *io, const open_settings *s) noexcept
{
	for (const param_range &range : param_ranges) {
		const int err = snd_pcm_ioplug_set_param_minmax(io, range.type, range.min, range.max);
		if (err < 0)
			return err;
	}
	int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, s->format_count, s->formats);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS,
					    static_cast<unsigned int>(std::size(access_list)), access_list);
	return err;
}

// The one release path for a failed open once the instance exists.
void _snd_pcm_tarnelofifo_abandon(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->io.pcm != nullptr) {
		(void)snd_pcm_ioplug_delete(&tarnelo->io); // releases and frees through the close callback
		return;
	}
	_snd_pcm_tarnelofifo_release(tarnelo);
	std::free(tarnelo);
}

[[nodiscard]] int _snd_pcm_tarnelofifo_create(snd_pcm_t **pcmp, const char *name, snd_pcm_stream_t stream,
					      int mode, const open_settings *s) noexcept
{
	auto *tarnelo = static_cast<snd_pcm_tarnelofifo_t *>(std::calloc(1, sizeof(snd_pcm_tarnelofifo_t)));
	if (tarnelo == nullptr) {
		TARNELO_MSG("cannot allocate");
		return -ENOMEM;
	}
	tarnelo->fifo_name = nullptr;
	tarnelo->debug = static_cast<std::uint8_t>(std::clamp(s->debug, 0L, max_debug));
	tarnelo->clear_on_drop = s->clear_on_drop;
	tarnelo->lead_in_frames = static_cast<snd_pcm_uframes_t>(s->lead_in_frames);
	tarnelo->fifo_out_fd = -1;
	tarnelo->fifo_in_fd = -1;
	tarnelo->timer_fd = -1;
	tarnelo->wait_fd = -1;
	tarnelo->drained = 0;

	tarnelo->fifo_name = strdup(s->fifo);
	if (tarnelo->fifo_name == nullptr) {
		TARNELO_MSG("cannot allocate");
		_snd_pcm_tarnelofifo_abandon(tarnelo);
		return -ENOMEM;
	}
	int err = _snd_pcm_tarnelofifo_open_fds(tarnelo);
	if (err < 0) {
		_snd_pcm_tarnelofifo_abandon(tarnelo);
		return err;
	}

	snd_pcm_ioplug_t *io = &tarnelo->io;
	io->version = SND_PCM_IOPLUG_VERSION;
	io->name = "Tarnelo ALSA Fifo Plugin";
	io->callback = &tarnelofifo_playback_callback;
	io->private_data = tarnelo;
	io->mmap_rw = 1;
	io->flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;

	err = snd_pcm_ioplug_create(io, name, stream, mode);
	// alsa-lib's own drain takes its mode only from snd_pcm_nonblock, not
	// from the open mode: without this, a PCM opened non-blocking would
	// block in snd_pcm_drain until the reader had read everything.
	if (err >= 0 && (mode & SND_PCM_NONBLOCK))
		err = snd_pcm_nonblock(io->pcm, 1);
	if (err >= 0)
		err = _snd_pcm_tarnelofifo_declare(io, s);
	if (err < 0) {
		_snd_pcm_tarnelofifo_abandon(tarnelo);
		return err;
	}
	*pcmp = io->pcm;
	return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(tarnelofifo)
{
	(void)root;
	if (stream == SND_PCM_STREAM_CAPTURE) {
		TARNELO_MSG("The Tarnelo ALSA fifo plugin is playback only");
		return -EINVAL;
	}
	open_settings settings;
	const int err = _snd_pcm_tarnelofifo_parse(conf, &settings);
	if (err < 0)
		return err;
	return _snd_pcm_tarnelofifo_create(pcmp, name, stream, mode, &settings);
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(tarnelofifo)

} // extern "C"
