// SPDX-License-Identifier: LGPL-2.1-or-later
// ALSA playback plugin that writes raw interleaved frames into an existing FIFO.
//
// The FIFO's reader clocks the stream. Frames leave alsa-lib's ring buffer in
// writes that never block, and the FIFO is treated as the device's hardware
// buffer: the position reported to alsa-lib is what the reader has consumed,
// so the delay, the free space and the end of a drain are what the reader
// hears, and frames stay in the plugin's own copy of the ring (rewindable,
// recoverable at a pause or a stop) until then. Every frame handed over goes
// into the FIFO within the call that hands it over, as far as it has room.
// alsa-lib calls the callbacks of one PCM one at a time, so there is no
// locking and no shared mutable state.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

// The largest frame: 16 channels of 64-bit samples.
constexpr unsigned int max_frame_bytes = 128;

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

struct snd_pcm_tarnelofifo {
	snd_pcm_ioplug_t io;
	std::uint8_t debug;
	char *fifo_name;
	std::uint8_t clear_on_drop;
	snd_pcm_uframes_t lead_in_frames;
	// Capacity asked for in the configuration, or 0: chosen at each start.
	long long fifo_size;
	// The write end is opened at the first start, so that a PCM that is only
	// probed (opened, given parameters, closed) never shows a reader an end
	// of file.
	int fifo_out_fd;
	int fifo_in_fd;
	int timer_fd;
	// What a waiting application polls: an epoll set of the timer and, while
	// the ring waits for room in a full FIFO, the write end.
	int wait_fd;
	dev_t fifo_dev;
	ino_t fifo_ino;
	int capacity; // the FIFO's size in bytes
	int resting_capacity; // its size before a drain shrank it, or 0

	// The reported position: frames the reader has consumed, or -errno.
	snd_pcm_sframes_t ptr;
	// alsa-lib's hardware position as the pointer callback last reported it,
	// and the application's as the last advance saw it.
	snd_pcm_uframes_t reported;
	snd_pcm_uframes_t followed_appl;
	snd_pcm_uframes_t boundary;
	snd_pcm_uframes_t avail_min;
	unsigned int frame_bytes;

	// The stream in the FIFO. Byte counts are in the FIFO's own coordinates:
	// every byte written, less the bytes taken back out again unread.
	bool streaming; // started since the last prepare
	snd_pcm_uframes_t sent; // frames handed to the FIFO (some bytes may wait in tail)
	snd_pcm_uframes_t stream_base; // the frame whose first byte is at stream_origin
	std::uint64_t written;
	std::uint64_t lead_origin;   // where this stream's lead-in begins
	std::uint64_t stream_origin; // where its frame stream_base begins
	std::uint64_t lead_left;     // bytes of the lead-in still to write

	// The rest of a frame after a write that the FIFO took only in part. It
	// is written before anything else, even when the next stream has another
	// format, so the reader only ever sees whole frames in sequence.
	unsigned char tail[max_frame_bytes];
	unsigned int tail_len;
	unsigned int tail_done;

	// What the FIFO held, read out to take frames back (a stop, a rewind).
	unsigned char *sink;
	std::size_t sink_bytes;

	long last_queued;	     // what the FIFO held at the last advance
	std::uint64_t reader_seen;   // and where the reader was then
	// The last look at what the FIFO holds: when, and what had been written
	// then. alsa-lib asks for the position several times per wake-up.
	std::int64_t queued_at;
	std::uint64_t queued_written;
	bool look_again; // a wait is being decided: the look must be fresh
	bool rang_ready; // the timer was rung because the waiter was ready
	std::int64_t timer_wait_ns; // the last wait on the timer alone
	bool outpaced; // that wait ended with the FIFO empty: the reader waited for us
	std::int64_t reader_moved_at; // when the reader was last seen to have read
	reader_pace pace; // the reader's, over the last measuring window
	std::int64_t pace_mark_at;
	std::uint64_t pace_mark_reader;

	bool fifo_full;  // the last write filled the FIFO: wait for room
	// The FIFO's last page as our writes left it: the bytes in it (0 when
	// it is full), and whether the FIFO is known to be empty, so that the
	// next write starts a page of its own.
	unsigned int page_fill;
	bool known_empty;
	bool room_watch; // the write end is in the wait set
	timer_use timer;

	std::int64_t last_call_at;

	// The frames between the reader and the application, as the application
	// handed them over, each at its position modulo the buffer size as in
	// alsa-lib's ring (alsa-lib hands RW writes over without a ring).
	unsigned char *ring;
	std::size_t ring_bytes;
	// Frames handed over by the transfer under way: alsa-lib moves its
	// application position only once the callback returns.
	snd_pcm_uframes_t pending;

	// Where a sound card playing at the stream's rate since the start would
	// be, in the FIFO's coordinates, and when it was last brought up to
	// date: a stop takes back what such a card would not have played yet.
	std::uint64_t card;
	std::int64_t card_at;
	bool foreign; // bytes of another writer were found in the FIFO
};
using snd_pcm_tarnelofifo_t = snd_pcm_tarnelofifo;

// A pipe write of at most this many bytes is atomic: it goes in whole or fails
// with EAGAIN. Larger ones may be taken in part.
constexpr int write_chunk_bytes = 4096;
static_assert(write_chunk_bytes <= PIPE_BUF);
constexpr int page_bytes = 4096;
static_assert(max_frame_bytes < PIPE_BUF);

// While the FIFO holds everything the application wrote, nothing in the
// kernel signals the reader's progress: a waiter looks again after the time
// the reader needs at the stream's rate, within these limits.
// A reader faster than the rate (a recorder, a converter) empties the FIFO
// during such a wait; the waits then get shorter, down to the second limit.
constexpr std::int64_t min_wait_ns = 2'000'000;
constexpr std::int64_t min_fast_wait_ns = 200'000;
constexpr std::int64_t max_wait_ns = 25'000'000;
// A reader that has taken nothing for longer than the first figure gets
// waits as long as it has stalled, up to the second: alsa-lib starts a
// wait's timeout again at every wake-up, so that a timed wait with a stalled
// reader still ends.
constexpr std::int64_t stalled_after_ns = 100'000'000;
constexpr std::int64_t max_stalled_wait_ns = 2'000'000'000;
// The reader's pace is measured over windows of this length; up to the
// factor below the rate (plus one page) it counts as taking the stream at
// its rate.
constexpr std::int64_t pace_window_ns = 200'000'000;
constexpr std::int64_t paced_factor_percent = 125;
// A reader that takes more than this many times the rate (and two pages)
// within the shorter window is fast without waiting for the longer one.
constexpr std::int64_t fast_window_ns = 20'000'000;
constexpr std::uint64_t fast_factor = 2;
// A paced wait ends this much later than the rate says (at least the first
// figure), since readers take whole blocks; the FIFO must hold the second
// part of its content more than the wait takes.
constexpr std::int64_t paced_slack_ns = 2'000'000;
constexpr int paced_slack_divisor = 8;
constexpr int paced_margin_divisor = 4;
// Position queries this close together share one look at the FIFO.
constexpr std::int64_t recent_look_ns = 100'000;
// The largest FIFO the plugin chooses itself; above it the kernel wants
// privileges by default.
constexpr int max_chosen_capacity = 1 << 20;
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

[[nodiscard]] std::int64_t _snd_pcm_tarnelofifo_now_ns() noexcept
{
	timespec ts{};
	(void)clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail for this clock
	return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Sets the timer to one of its uses, with a first expiry in `ns` for armed.
// 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_set_timer(snd_pcm_tarnelofifo_t *tarnelo, timer_use use,
						 std::int64_t ns = 0) noexcept
{
	itimerspec setting{};
	if (use == timer_use::rung)
		setting.it_value.tv_nsec = 1;
	else if (use == timer_use::armed) {
		setting.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
		setting.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
	}
	// Setting a timer discards the expirations it has counted, so it never
	// needs to be read.
	if (timerfd_settime(tarnelo->timer_fd, 0, &setting, nullptr) < 0)
		return -errno;
	tarnelo->timer = use;
	return 0;
}

// Expires the timer at once: a write or drain that waits in another thread
// wakes up and looks at the stream again. Stop, prepare, pause and hw_free
// ring it, since each changes what such a waiter waits for.
[[nodiscard]] int _snd_pcm_tarnelofifo_ring(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return _snd_pcm_tarnelofifo_set_timer(tarnelo, timer_use::rung);
}

void _snd_pcm_tarnelofifo_watch_room(snd_pcm_tarnelofifo_t *tarnelo, bool on) noexcept
{
	if (tarnelo->room_watch == on || tarnelo->fifo_out_fd < 0)
		return;
	epoll_event room{};
	room.events = on ? static_cast<std::uint32_t>(EPOLLOUT) : 0U;
	room.data.fd = tarnelo->fifo_out_fd;
	// The descriptor was added when it was opened; a failure leaves the old
	// interest, and the timer still bounds every wait.
	if (epoll_ctl(tarnelo->wait_fd, EPOLL_CTL_MOD, tarnelo->fifo_out_fd, &room) == 0)
		tarnelo->room_watch = on;
}

// Frames from `from` forward to `to`, positions wrapping at the boundary.
[[nodiscard]] snd_pcm_uframes_t _snd_pcm_tarnelofifo_frames_between(const snd_pcm_tarnelofifo_t *tarnelo,
								       snd_pcm_uframes_t from,
								       snd_pcm_uframes_t to) noexcept
{
	if (to >= from)
		return to - from;
	return to + tarnelo->boundary - from;
}

[[nodiscard]] snd_pcm_uframes_t _snd_pcm_tarnelofifo_forward(const snd_pcm_tarnelofifo_t *tarnelo,
							       snd_pcm_uframes_t pos,
							       snd_pcm_uframes_t frames) noexcept
{
	pos += frames;
	if (tarnelo->boundary != 0 && pos >= tarnelo->boundary)
		pos -= tarnelo->boundary;
	return pos;
}

// The application's position, with the frames of a transfer under way.
[[nodiscard]] snd_pcm_uframes_t _snd_pcm_tarnelofifo_appl(const snd_pcm_ioplug_t *io,
							    const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return _snd_pcm_tarnelofifo_forward(tarnelo, io->appl_ptr, tarnelo->pending);
}

// Frames the application wrote that are not in the FIFO yet (0 while a
// rewind has taken the application behind what was sent).
[[nodiscard]] snd_pcm_uframes_t _snd_pcm_tarnelofifo_unsent(const snd_pcm_ioplug_t *io,
							      const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const snd_pcm_uframes_t unsent =
		_snd_pcm_tarnelofifo_frames_between(tarnelo, tarnelo->sent, _snd_pcm_tarnelofifo_appl(io, tarnelo));
	return unsent <= io->buffer_size ? unsent : 0;
}

[[nodiscard]] bool _snd_pcm_tarnelofifo_tail_pending(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return tarnelo->tail_done < tarnelo->tail_len;
}

// Whether the FIFO has everything: the frames written, the rest of a split
// frame and the lead-in.
[[nodiscard]] bool _snd_pcm_tarnelofifo_all_sent(const snd_pcm_ioplug_t *io, const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	return _snd_pcm_tarnelofifo_unsent(io, tarnelo) == 0 && !_snd_pcm_tarnelofifo_tail_pending(tarnelo) &&
	       tarnelo->lead_left == 0;
}

// Bytes queued in the FIFO that its reader has not consumed, or a negated
// errno.
[[nodiscard]] long _snd_pcm_tarnelofifo_queued(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	int queued = 0;
	if (ioctl(tarnelo->fifo_in_fd, FIONREAD, &queued) < 0)
		return -errno;
	return queued;
}

// Where the reader is, in the FIFO's coordinates.
[[nodiscard]] std::uint64_t _snd_pcm_tarnelofifo_reader_at(const snd_pcm_tarnelofifo_t *tarnelo,
							    long queued) noexcept
{
	// Bytes of another writer would make the FIFO hold more than we wrote.
	const auto q = static_cast<std::uint64_t>(queued);
	return q < tarnelo->written ? tarnelo->written - q : 0;
}

// The address of a stream frame in the plugin's ring.
[[nodiscard]] unsigned char *_snd_pcm_tarnelofifo_ring_frame(const snd_pcm_ioplug_t *io,
							     const snd_pcm_tarnelofifo_t *tarnelo,
							     snd_pcm_uframes_t pos) noexcept
{
	return tarnelo->ring + (pos % io->buffer_size) * tarnelo->frame_bytes;
}

// Copies frames the application hands over into the ring at the
// application's position. With interleaved access the first area addresses
// whole frames, for alsa-lib's mapped ring and the application's buffer
// alike.
void _snd_pcm_tarnelofifo_take_in(const snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
				  const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
				  snd_pcm_uframes_t frames) noexcept
{
	const auto *from = static_cast<const unsigned char *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
	snd_pcm_uframes_t pos = io->appl_ptr;
	while (frames > 0) {
		const snd_pcm_uframes_t run = std::min(frames, io->buffer_size - pos % io->buffer_size);
		const std::size_t bytes = run * tarnelo->frame_bytes;
		std::memcpy(_snd_pcm_tarnelofifo_ring_frame(io, tarnelo, pos), from, bytes);
		from += bytes;
		frames -= run;
		pos += run;
	}
}

// ---- FIFO output engine ----

// The largest run of whole frames that one atomic write can carry.
[[nodiscard]] int _snd_pcm_tarnelofifo_chunk_size(const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const auto frame = static_cast<int>(tarnelo->frame_bytes);
	return write_chunk_bytes - write_chunk_bytes % frame;
}

// Writes up to `bytes` into the FIFO: the count it took (0 when it is full),
// or -EPIPE.
[[nodiscard]] ssize_t _snd_pcm_tarnelofifo_write(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
						 const void *buf, std::size_t bytes) noexcept
{
	ssize_t n;
	do
		n = write(tarnelo->fifo_out_fd, buf, bytes);
	while (n < 0 && errno == EINTR);
	if (n < 0 && errno == EAGAIN) {
		tarnelo->fifo_full = true;
		if (tarnelo->debug >= 2)
			TARNELO_MSG("PCM %s has filled the fifo %s. Receieved EAGAIN", _snd_pcm_tarnelofifo_pcm_name(io),
				    tarnelo->fifo_name);
		return 0;
	}
	if (n < 0) {
		TARNELO_MSG("Write to pcm %s failed with err %d", _snd_pcm_tarnelofifo_pcm_name(io), -errno);
		return -EPIPE;
	}
	tarnelo->written += static_cast<std::uint64_t>(n);
	if (static_cast<std::size_t>(n) < bytes)
		tarnelo->fifo_full = true;
	// The kernel puts a write's bytes beyond whole pages into the last page
	// if they fit there, and everything else into new pages.
	auto rest = static_cast<std::size_t>(n);
	const std::size_t over = bytes % page_bytes;
	const unsigned int fill = tarnelo->known_empty ? 0 : tarnelo->page_fill;
	if (over != 0 && fill != 0 && fill + over <= page_bytes) {
		const std::size_t merged = std::min(over, rest);
		tarnelo->page_fill = static_cast<unsigned int>(fill + merged) % page_bytes;
		rest -= merged;
	}
	if (rest > 0)
		tarnelo->page_fill = static_cast<unsigned int>(rest % page_bytes);
	tarnelo->known_empty = false;
	return n;
}

// Writes what waits of the tail: 1 once nothing does, 0 while the FIFO is
// full, or -EPIPE. The tail is smaller than PIPE_BUF, so it goes in whole.
[[nodiscard]] int _snd_pcm_tarnelofifo_flush_tail(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (!_snd_pcm_tarnelofifo_tail_pending(tarnelo))
		return 1;
	const ssize_t n = _snd_pcm_tarnelofifo_write(io, tarnelo, tarnelo->tail + tarnelo->tail_done,
						     tarnelo->tail_len - tarnelo->tail_done);
	if (n < 0)
		return static_cast<int>(n);
	tarnelo->tail_done += static_cast<unsigned int>(n);
	return _snd_pcm_tarnelofifo_tail_pending(tarnelo) ? 0 : 1;
}

// Writes what is left of the lead-in, the format's own silence, in atomic
// chunks of whole frames: 1 once all of it is in, 0 while the FIFO is full,
// or -EPIPE. The stream's frames wait behind it.
[[nodiscard]] int _snd_pcm_tarnelofifo_send_lead_in(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->lead_left == 0)
		return 1;
	// A frame is at most 128 bytes, so a chunk holds at least 32 frames.
	alignas(8) unsigned char silence[write_chunk_bytes];
	const auto chunk = static_cast<std::uint64_t>(_snd_pcm_tarnelofifo_chunk_size(tarnelo));
	const auto fill = std::min(chunk, tarnelo->lead_left);
	if (snd_pcm_format_set_silence(io->format, silence,
				       static_cast<unsigned int>(fill / tarnelo->frame_bytes * io->channels)) < 0) {
		tarnelo->lead_left = 0; // not a format with a silence: no lead-in
		return 1;
	}
	while (tarnelo->lead_left > 0) {
		const auto bytes = static_cast<std::size_t>(std::min(fill, tarnelo->lead_left));
		const ssize_t n = _snd_pcm_tarnelofifo_write(io, tarnelo, silence, bytes);
		if (n <= 0)
			return static_cast<int>(n);
		tarnelo->lead_left -= static_cast<std::uint64_t>(n);
	}
	return 1;
}

// Keeps the rest of a frame to write before anything else.
void _snd_pcm_tarnelofifo_keep_tail(snd_pcm_tarnelofifo_t *tarnelo, const unsigned char *rest, unsigned int len) noexcept
{
	std::memcpy(tarnelo->tail, rest, len);
	tarnelo->tail_len = len;
	tarnelo->tail_done = 0;
}

// Hands the FIFO every frame the application wrote that it does not have
// yet: each contiguous run of the ring in one write (two at the ring's end),
// no larger than the room the FIFO is known to have. 0 or -EPIPE.
[[nodiscard]] int _snd_pcm_tarnelofifo_send(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo, long queued) noexcept
{
	tarnelo->known_empty = queued == 0;
	int err = _snd_pcm_tarnelofifo_flush_tail(io, tarnelo);
	if (err > 0)
		err = _snd_pcm_tarnelofifo_send_lead_in(io, tarnelo);
	if (err <= 0)
		return err;
	const unsigned int frame = tarnelo->frame_bytes;
	snd_pcm_uframes_t unsent = _snd_pcm_tarnelofifo_unsent(io, tarnelo);
	// An estimate: pages partly read or partly filled take fewer bytes, and
	// then the kernel takes the write in part.
	long room = tarnelo->capacity - queued;
	snd_pcm_uframes_t moved = 0;
	while (unsent > 0 && !tarnelo->fifo_full) {
		const snd_pcm_uframes_t offset = tarnelo->sent % io->buffer_size;
		const snd_pcm_uframes_t run = std::min(unsent, io->buffer_size - offset);
		std::size_t want = run * frame;
		// The room is an estimate (pages may be partly used): below one
		// atomic write, let the kernel decide. Above it, whole pages: a
		// write's first bytes beyond them go into the FIFO's last page only
		// if they fit there, and otherwise leave the rest of that page
		// unused.
		const auto limit = static_cast<std::size_t>(std::max<long>(room - room % page_bytes, write_chunk_bytes));
		if (want > limit)
			want = limit - limit % frame;
		// A write whose first bytes do not fit into the last page leaves the
		// rest of that page unused for as long as the FIFO holds it: the
		// write tops the page up and ends on a page's end, and what is left
		// follows in a write of its own.
		const std::size_t top = tarnelo->known_empty ? 0 : (page_bytes - tarnelo->page_fill) % page_bytes;
		if (top != 0 && want > top && (want - top) % page_bytes != 0) {
			const std::size_t fit = top + (want - top) / page_bytes * page_bytes;
			if (fit % frame == 0)
				want = fit;
		}
		const unsigned char *from = _snd_pcm_tarnelofifo_ring_frame(io, tarnelo, tarnelo->sent);
		const ssize_t n = _snd_pcm_tarnelofifo_write(io, tarnelo, from, want);
		if (n < 0)
			return static_cast<int>(n);
		if (n == 0)
			break;
		room -= n;
		const auto whole = static_cast<snd_pcm_uframes_t>(n) / frame;
		const auto part = static_cast<unsigned int>(static_cast<std::size_t>(n) % frame);
		tarnelo->sent = _snd_pcm_tarnelofifo_forward(tarnelo, tarnelo->sent, whole);
		unsent -= whole;
		moved += whole;
		if (part != 0) {
			// A write larger than PIPE_BUF was taken in part, inside a frame.
			_snd_pcm_tarnelofifo_keep_tail(tarnelo, from + whole * frame + part, frame - part);
			tarnelo->sent = _snd_pcm_tarnelofifo_forward(tarnelo, tarnelo->sent, 1);
			++moved;
			break;
		}
		// Less than a page of room means every page of the FIFO is in use:
		// its pages fill in order, each write after the first page takes
		// new ones, and a page is freed only once the reader took all of it.
		if (room < page_bytes)
			tarnelo->fifo_full = true;
	}
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s has transferred %d frames to the fifo %s.", _snd_pcm_tarnelofifo_pcm_name(io),
			    static_cast<int>(moved), tarnelo->fifo_name);
	return 0;
}

// Bytes in the FIFO that this PCM did not write: the reader's position, and
// with it everything the PCM reports, can no longer be known. Said once;
// -EPIPE, which puts a running stream into XRUN.
[[nodiscard]] int _snd_pcm_tarnelofifo_foreign(const snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
					       std::uint64_t bytes) noexcept
{
	if (!tarnelo->foreign)
		TARNELO_MSG("Fifo %s holds %lld bytes that PCM %s did not write: another program writes into it",
			    tarnelo->fifo_name, static_cast<long long>(bytes), _snd_pcm_tarnelofifo_pcm_name(io));
	tarnelo->foreign = true;
	tarnelo->ptr = -EPIPE;
	return -EPIPE;
}

// Whether `bytes` found in the FIFO can all be this PCM's: its reader only
// ever takes bytes out. 0, or -EPIPE as above.
[[nodiscard]] int _snd_pcm_tarnelofifo_own_bytes(const snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
						 std::uint64_t bytes) noexcept
{
	const std::uint64_t unread_most = tarnelo->written - tarnelo->reader_seen;
	return bytes > unread_most ? _snd_pcm_tarnelofifo_foreign(io, tarnelo, bytes - unread_most) : 0;
}

// Takes back out of the FIFO what the reader has not consumed from `keep_to`
// on (a frame boundary of this stream, in the FIFO's coordinates). The
// FIFO is read out in one read and what comes before the cut is written
// back: one read holds the FIFO for all it takes, so the reader's bytes and
// ours cannot interleave, and the reader is never cut off inside a frame
// (the cut moves to the end of the frame it is in) nor inside what an
// earlier stream left (the cut moves past it). 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_cut(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
					   std::uint64_t keep_to) noexcept
{
	// Taking out and putting back is rare (a stop, a pause, a rewind): the
	// buffer is made when first needed, as large as the FIFO or what it
	// holds now (its reader may have enlarged it), so that one read takes
	// all of it.
	const long queued = _snd_pcm_tarnelofifo_queued(tarnelo);
	if (queued < 0)
		return static_cast<int>(queued);
	const auto need = static_cast<std::size_t>(std::max<long>(tarnelo->capacity, queued));
	if (tarnelo->sink_bytes < need) {
		auto *bigger = static_cast<unsigned char *>(std::realloc(tarnelo->sink, need));
		if (bigger == nullptr)
			return -ENOMEM;
		tarnelo->sink = bigger;
		tarnelo->sink_bytes = need;
	}
	ssize_t n;
	do
		n = read(tarnelo->fifo_in_fd, tarnelo->sink, tarnelo->sink_bytes);
	while (n < 0 && errno == EINTR);
	// EAGAIN: empty. End of file cannot come while we hold the write end.
	if (n < 0 && errno != EAGAIN)
		return -errno;
	const auto taken = static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
	tarnelo->fifo_full = false;
	tarnelo->queued_at = 0;
	tarnelo->queued_written = ~std::uint64_t{0};

	if (_snd_pcm_tarnelofifo_own_bytes(io, tarnelo, taken) < 0)
		return -EPIPE;
	const std::uint64_t end = tarnelo->written;
	const std::uint64_t reader = end - taken;
	std::uint64_t cut = std::max(keep_to, tarnelo->lead_origin);
	if (reader >= tarnelo->lead_origin) {
		const std::uint64_t phase = (reader - tarnelo->lead_origin) % tarnelo->frame_bytes;
		cut = std::max(cut, phase != 0 ? reader + tarnelo->frame_bytes - phase : reader);
	}
	cut = std::max(cut, reader);
	tarnelo->written = reader;
	if (cut < end) {
		// The frame whose rest waits in the tail is cut off too.
		tarnelo->tail_len = tarnelo->tail_done = 0;
	} else {
		cut = end;
	}
	tarnelo->known_empty = true;
	if (cut > reader) {
		// The FIFO is empty: all of it goes back in.
		const ssize_t back = _snd_pcm_tarnelofifo_write(io, tarnelo, tarnelo->sink, static_cast<std::size_t>(cut - reader));
		if (back < 0)
			return static_cast<int>(back);
	}
	return 0;
}

// After a cut the stream goes on from the first frame no longer in the FIFO
// (the lead-in's rest first, if the cut took part of it); frames before it
// that the application writes again count as played.
void _snd_pcm_tarnelofifo_resend_from_cut(snd_pcm_tarnelofifo_t *tarnelo, std::uint64_t before) noexcept
{
	if (tarnelo->written >= before)
		return;
	if (tarnelo->written >= tarnelo->stream_origin) {
		tarnelo->sent = _snd_pcm_tarnelofifo_forward(
			tarnelo, tarnelo->stream_base,
			static_cast<snd_pcm_uframes_t>((tarnelo->written - tarnelo->stream_origin) / tarnelo->frame_bytes));
		return;
	}
	tarnelo->sent = tarnelo->stream_base;
	tarnelo->lead_left = tarnelo->stream_origin - std::max(tarnelo->written, tarnelo->lead_origin);
}

// Lets the stream go on from `pos` after everything the FIFO holds now.
void _snd_pcm_tarnelofifo_restart_at(snd_pcm_tarnelofifo_t *tarnelo, snd_pcm_uframes_t pos) noexcept
{
	tarnelo->ptr = static_cast<snd_pcm_sframes_t>(pos);
	tarnelo->reported = pos;
	tarnelo->sent = pos;
	tarnelo->stream_base = pos;
	tarnelo->lead_origin = tarnelo->stream_origin =
		tarnelo->written + (tarnelo->tail_len - tarnelo->tail_done);
	tarnelo->lead_left = 0;
	tarnelo->card = tarnelo->lead_origin;
	tarnelo->card_at = tarnelo->last_call_at;
}

// snd_pcm_reset and snd_pcm_rewind move alsa-lib's positions without a
// callback. A rewind over frames still in the FIFO takes them back out, so
// that the reader gets what the application writes there instead; frames
// the reader has consumed since alsa-lib last asked stay played, and what
// the application writes again for them is not sent. A reset (alsa-lib's
// position differs from the one reported, or the application went back to
// it past frames the reader has consumed) lets the stream go on from there
// after everything the FIFO holds. 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_take_back(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (io->hw_ptr != tarnelo->reported) {
		// A reset: what the reader has not consumed is no longer wanted.
		const int err = tarnelo->streaming ? _snd_pcm_tarnelofifo_cut(io, tarnelo, 0) : 0;
		_snd_pcm_tarnelofifo_restart_at(tarnelo, io->hw_ptr);
		return err;
	}
	// Only a move back since the last look is a rewind: the application may
	// also be behind what was sent because the reader played frames it had
	// rewound over.
	const snd_pcm_uframes_t moved = _snd_pcm_tarnelofifo_frames_between(tarnelo, io->appl_ptr, tarnelo->followed_appl);
	if (moved == 0 || moved > io->buffer_size)
		return 0;
	const snd_pcm_uframes_t back = _snd_pcm_tarnelofifo_frames_between(tarnelo, io->appl_ptr, tarnelo->sent);
	if (back == 0 || back > io->buffer_size)
		return 0;
	if (!tarnelo->streaming) {
		tarnelo->sent = io->appl_ptr;
		return 0;
	}
	const long queued = _snd_pcm_tarnelofifo_queued(tarnelo);
	if (queued < 0)
		return static_cast<int>(queued);
	const std::uint64_t reader = _snd_pcm_tarnelofifo_reader_at(tarnelo, queued);
	const snd_pcm_uframes_t target = _snd_pcm_tarnelofifo_frames_between(tarnelo, tarnelo->stream_base, io->appl_ptr);
	if (reader >= tarnelo->stream_origin) {
		const std::uint64_t consumed = (reader - tarnelo->stream_origin) / tarnelo->frame_bytes;
		// Back to alsa-lib's position, or behind what the reader took since
		// (rewindable frames count from alsa-lib's last look), is a rewind
		// as any other, a full one included: what the reader took stays
		// played, and the stream goes on from its frame. (A reset while
		// alsa-lib still had the position at 0 is the same call, and is
		// taken the same way.) Only a target beyond anything the stream had
		// starts the stream again behind the reader's frame.
		if (target > io->buffer_size + consumed) {
			const int err = _snd_pcm_tarnelofifo_cut(io, tarnelo, 0);
			_snd_pcm_tarnelofifo_restart_at(tarnelo, io->appl_ptr);
			return err;
		}
	}
	const std::uint64_t before = tarnelo->written;
	const int err = _snd_pcm_tarnelofifo_cut(io, tarnelo, tarnelo->stream_origin + target * tarnelo->frame_bytes);
	if (err == 0)
		_snd_pcm_tarnelofifo_resend_from_cut(tarnelo, before);
	return err;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_follow(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const int err = _snd_pcm_tarnelofifo_take_back(io, tarnelo);
	tarnelo->followed_appl = io->appl_ptr;
	return err;
}

// Where the application's position is in the FIFO's coordinates (while it
// is not behind the stream's origin).
[[nodiscard]] std::uint64_t _snd_pcm_tarnelofifo_appl_at(const snd_pcm_ioplug_t *io,
							 const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const snd_pcm_uframes_t frames = _snd_pcm_tarnelofifo_frames_between(tarnelo, tarnelo->stream_base, io->appl_ptr);
	return tarnelo->stream_origin + (frames <= io->buffer_size ? std::uint64_t{frames} * tarnelo->frame_bytes : 0);
}

// Brings the card up to `now`: it plays the lead-in and then the frames
// handed over at the stream's rate while the stream runs or drains, waits
// while it is paused or has played everything, never falls behind the
// reader and never gets ahead of the application.
void _snd_pcm_tarnelofifo_card_follow(const snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
				      std::int64_t now, std::uint64_t appl) noexcept
{
	if (!tarnelo->streaming || io->rate == 0)
		return;
	if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
		const auto frames = static_cast<std::uint64_t>(std::max<std::int64_t>(now - tarnelo->card_at, 0)) * io->rate /
				    1'000'000'000;
		// Only whole frames are played: the rest of the time counts later.
		tarnelo->card_at += static_cast<std::int64_t>(frames * 1'000'000'000 / io->rate);
		tarnelo->card += frames * tarnelo->frame_bytes;
	} else {
		tarnelo->card_at = now;
	}
	// On the end of the reader's frame, if it is further: frames stay whole.
	if (tarnelo->reader_seen > tarnelo->card && tarnelo->reader_seen > tarnelo->lead_origin) {
		const std::uint64_t phase = (tarnelo->reader_seen - tarnelo->lead_origin) % tarnelo->frame_bytes;
		tarnelo->card = tarnelo->reader_seen + (phase != 0 ? tarnelo->frame_bytes - phase : 0);
	}
	tarnelo->card = std::max(tarnelo->card, tarnelo->lead_origin);
	if (tarnelo->card >= appl) {
		tarnelo->card = appl;
		tarnelo->card_at = now; // a card that ran dry plays new frames from now
	}
}

void _snd_pcm_tarnelofifo_note_call(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const std::int64_t now = _snd_pcm_tarnelofifo_now_ns();
	_snd_pcm_tarnelofifo_card_follow(io, tarnelo, now, _snd_pcm_tarnelofifo_appl_at(io, tarnelo));
	tarnelo->last_call_at = now;
}

// How recent a look at what the FIFO holds must be.
enum class look_use : std::uint8_t {
	fresh,	  // a wait is being decided, or the application asks for the delay
	position, // a position query: the last look, if recent and nothing was written since
	transfer, // a hand-over: the last look, if recent, with what was written since
};

// What the FIFO holds. alsa-lib asks for the position and hands over frames
// several times per wake-up; a look taken within recent_look_ns serves again
// where `use` allows. What was written since counts as still there: the
// reader only ever takes bytes out, so the room is never overestimated. Only
// position queries reach the application, and they see nothing older than
// the last write.
[[nodiscard]] long _snd_pcm_tarnelofifo_look(snd_pcm_tarnelofifo_t *tarnelo, look_use use) noexcept
{
	const std::int64_t now = tarnelo->last_call_at;
	const bool recent = tarnelo->queued_at != 0 && now - tarnelo->queued_at < recent_look_ns &&
			    tarnelo->written >= tarnelo->queued_written;
	if (recent && !tarnelo->look_again &&
	    (use == look_use::transfer || (use == look_use::position && tarnelo->written == tarnelo->queued_written))) {
		const std::uint64_t since = tarnelo->written - tarnelo->queued_written;
		tarnelo->queued_written = tarnelo->written;
		return tarnelo->last_queued + static_cast<long>(since);
	}
	const long queued = _snd_pcm_tarnelofifo_queued(tarnelo);
	tarnelo->queued_at = queued < 0 ? 0 : now;
	tarnelo->queued_written = tarnelo->written;
	return queued;
}

// Takes what the FIFO holds as the truth: where the reader is, and with it
// the position.
void _snd_pcm_tarnelofifo_set_reader(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo, long queued) noexcept
{
	tarnelo->last_queued = queued;
	const std::uint64_t reader = _snd_pcm_tarnelofifo_reader_at(tarnelo, queued);
	if (reader != tarnelo->reader_seen)
		tarnelo->reader_moved_at = tarnelo->last_call_at;
	tarnelo->reader_seen = reader;
	const std::int64_t window = tarnelo->last_call_at - tarnelo->pace_mark_at;
	if (window >= fast_window_ns && reader >= tarnelo->pace_mark_reader) {
		const std::uint64_t taken = reader - tarnelo->pace_mark_reader;
		const auto at_rate = static_cast<std::uint64_t>(window / 1000) * io->rate * tarnelo->frame_bytes / 1'000'000;
		const std::uint64_t paced_most = at_rate * paced_factor_percent / 100 + page_bytes;
		// Far more than the rate tells at once; the rate itself only over
		// a window long enough to even out the reader's blocks.
		const bool far_more = taken > fast_factor * at_rate + 2 * page_bytes;
		if (far_more || window >= pace_window_ns) {
			tarnelo->pace = taken == 0	    ? reader_pace::unknown
					: taken <= paced_most ? reader_pace::at_rate
							      : reader_pace::fast;
			tarnelo->pace_mark_at = tarnelo->last_call_at;
			tarnelo->pace_mark_reader = reader;
		}
	}
	if (reader <= tarnelo->stream_origin)
		return;
	const std::uint64_t consumed = (reader - tarnelo->stream_origin) / tarnelo->frame_bytes;
	// Never past the application: after a rewind the reader may have
	// played frames it takes back, and what it writes there again counts
	// as played once written.
	const snd_pcm_uframes_t appl = _snd_pcm_tarnelofifo_appl(io, tarnelo);
	const snd_pcm_uframes_t back = _snd_pcm_tarnelofifo_frames_between(tarnelo, appl, tarnelo->sent);
	const snd_pcm_uframes_t end = back != 0 && back <= io->buffer_size ? appl : tarnelo->sent;
	const snd_pcm_uframes_t most = _snd_pcm_tarnelofifo_frames_between(tarnelo, tarnelo->stream_base, end);
	tarnelo->ptr = static_cast<snd_pcm_sframes_t>(_snd_pcm_tarnelofifo_forward(
		tarnelo, tarnelo->stream_base, static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(consumed, most))));
	// Positions wrap at the boundary, the FIFO's coordinates do not: the
	// stream's origin follows the position alsa-lib has, so that the
	// distances between positions stay within the ring.
	const snd_pcm_uframes_t done = _snd_pcm_tarnelofifo_frames_between(tarnelo, tarnelo->stream_base, tarnelo->reported);
	if (done > 0 && done <= consumed) {
		tarnelo->stream_base = tarnelo->reported;
		tarnelo->stream_origin += std::uint64_t{done} * tarnelo->frame_bytes;
	}
}

// Brings the position up to what the reader has consumed and hands the FIFO
// what it has room for. 0, or a negated errno with ptr set to -EPIPE.
[[nodiscard]] int _snd_pcm_tarnelofifo_advance(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
					       look_use use = look_use::fresh) noexcept
{
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s is trying to advance its hw pointer. PCM state is %s",
			    _snd_pcm_tarnelofifo_pcm_name(io), _snd_pcm_tarnelofifo_state(io));
	switch (io->state) {
	case SND_PCM_STATE_XRUN:
		tarnelo->ptr = -EPIPE;
		return 0;
	case SND_PCM_STATE_RUNNING:
	case SND_PCM_STATE_DRAINING:
	case SND_PCM_STATE_PAUSED:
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
	int err = _snd_pcm_tarnelofifo_follow(io, tarnelo);
	if (err == -EPIPE && tarnelo->foreign)
		return err;
	long queued = err;
	if (err == 0 && tarnelo->streaming) {
		queued = _snd_pcm_tarnelofifo_look(tarnelo, use);
		if (queued > 0 && _snd_pcm_tarnelofifo_own_bytes(io, tarnelo, static_cast<std::uint64_t>(queued)) < 0)
			return -EPIPE;
		if (queued >= 0)
			_snd_pcm_tarnelofifo_set_reader(io, tarnelo, queued);
	}
	if (queued < 0) {
		TARNELO_MSG("Unable to query the fifo status. Error was %d", static_cast<int>(-queued));
		tarnelo->ptr = -EPIPE;
		return static_cast<int>(queued);
	}
	if (!tarnelo->streaming)
		return 0;
	// Room for a write is certain once two pages' worth has been read.
	if (tarnelo->fifo_full && (queued == 0 || queued + 2 * page_bytes <= tarnelo->capacity))
		tarnelo->fifo_full = false;

	if (io->state == SND_PCM_STATE_PAUSED)
		return 0;
	if (io->state == SND_PCM_STATE_DRAINING && tarnelo->debug >= 2) {
		if (static_cast<snd_pcm_uframes_t>(tarnelo->ptr) == io->appl_ptr)
			TARNELO_MSG("Draining complete for PCM %s.", _snd_pcm_tarnelofifo_pcm_name(io));
		else
			TARNELO_MSG("PCM %s must wait for the fifo %s to drain", _snd_pcm_tarnelofifo_pcm_name(io),
				    tarnelo->fifo_name);
	}
	const std::uint64_t before = tarnelo->written;
	err = _snd_pcm_tarnelofifo_send(io, tarnelo, queued);
	if (err < 0) {
		TARNELO_MSG("PCM %s failed to advance its hw pointer.", _snd_pcm_tarnelofifo_pcm_name(io));
		tarnelo->ptr = -EPIPE;
		return err;
	}
	// A drain lasts until the reader has everything, the lead-in and what an
	// earlier stream left included, even when that is all there is: until
	// then it is held one frame short. alsa-lib counts positions modulo the
	// boundary, so the step back is one frame, not a leap.
	const bool unread = queued > 0 || tarnelo->written != before || tarnelo->lead_left > 0 ||
			    _snd_pcm_tarnelofifo_tail_pending(tarnelo);
	if (io->state == SND_PCM_STATE_DRAINING && unread &&
	    static_cast<snd_pcm_uframes_t>(tarnelo->ptr) == io->appl_ptr)
		tarnelo->ptr = static_cast<snd_pcm_sframes_t>((io->appl_ptr == 0 ? tarnelo->boundary : io->appl_ptr) - 1);
	return 0;
}

// A draining stream waits for the reader's last read, and the kernel wakes a
// writer at a read only from a full FIFO: so the FIFO is shrunk to the
// fewest pages that hold what it has (the kernel refuses anything smaller),
// and when that fills it, the read that frees a page wakes the drain at once
// rather than at the timer's next expiry. The size comes back when the
// stream stops (the drain's end among them), at the next start and at the
// close. Whether the FIFO is full now.
[[nodiscard]] bool _snd_pcm_tarnelofifo_shrink_to_content(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	// What it has now, whatever its reader made of it, is what comes back.
	const int now = fcntl(tarnelo->fifo_in_fd, F_GETPIPE_SZ);
	if (now > 0)
		tarnelo->capacity = now;
	// It holds at least as many pages as its bytes fill.
	int size = page_bytes;
	while (size < tarnelo->capacity && size < tarnelo->last_queued)
		size *= 2;
	for (; size < tarnelo->capacity; size *= 2) {
		const int got = fcntl(tarnelo->fifo_in_fd, F_SETPIPE_SZ, size);
		if (got < 0)
			continue; // it holds more pages than that
		if (tarnelo->resting_capacity == 0)
			tarnelo->resting_capacity = tarnelo->capacity;
		tarnelo->capacity = got;
		break;
	}
	pollfd room{tarnelo->fifo_out_fd, POLLOUT, 0};
	int n;
	do
		n = poll(&room, 1, 0);
	while (n < 0 && errno == EINTR);
	tarnelo->fifo_full = n == 0;
	return tarnelo->fifo_full;
}

// Gives the FIFO back the size a drain took from it.
void _snd_pcm_tarnelofifo_unshrink(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->resting_capacity == 0 || tarnelo->fifo_in_fd < 0)
		return;
	const int got = fcntl(tarnelo->fifo_in_fd, F_SETPIPE_SZ, tarnelo->resting_capacity);
	tarnelo->capacity = got > 0 ? got : fcntl(tarnelo->fifo_in_fd, F_GETPIPE_SZ);
	tarnelo->resting_capacity = 0;
}

// Hands the FIFO, whatever the state, everything it has room for now: the
// rest of a split frame, the lead-in, the frames. 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_send_now(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const long queued = _snd_pcm_tarnelofifo_queued(tarnelo);
	if (queued < 0)
		return static_cast<int>(queued);
	if (_snd_pcm_tarnelofifo_own_bytes(io, tarnelo, static_cast<std::uint64_t>(queued)) < 0)
		return -EPIPE;
	tarnelo->fifo_full = false;
	return _snd_pcm_tarnelofifo_send(io, tarnelo, queued);
}

// A frame whose rest waits in the tail and does not fit now goes, unless the
// reader is inside it (then the FIFO holds less than a frame, and the rest
// fits): whatever plays next starts on a frame of its own. As the tail
// flush: 1 once nothing waits, 0, or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_drop_split_frame(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const unsigned int held = tarnelo->frame_bytes - (tarnelo->tail_len - tarnelo->tail_done);
	const int err = _snd_pcm_tarnelofifo_cut(io, tarnelo, tarnelo->written - held);
	return err < 0 ? err : _snd_pcm_tarnelofifo_flush_tail(io, tarnelo);
}

// Ends the stream in the FIFO, as a sound card stops: a stream drained to
// its end is left alone; otherwise with clear_on_drop what such a card would
// not have played by now is taken back, and the frames it would have played
// go in as far as the FIFO takes them; without it, everything handed over
// goes in as far as it fits. Never waits. `appl_known` is false where
// alsa-lib has already forgotten the application's position (a prepare).
// 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_end_stream(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo,
						  bool appl_known) noexcept
{
	if (!tarnelo->streaming)
		return 0;
	tarnelo->streaming = false;
	const bool drained = io->state == SND_PCM_STATE_DRAINING && tarnelo->ptr >= 0 &&
			     static_cast<snd_pcm_uframes_t>(tarnelo->ptr) == io->appl_ptr;
	if (drained || tarnelo->ptr < 0 || tarnelo->foreign || tarnelo->fifo_out_fd < 0)
		return 0;
	int err = 0;
	if (tarnelo->clear_on_drop == 1) {
		if (tarnelo->debug >= 1)
			TARNELO_MSG("PCM %s is clearing fifo %s", _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name);
		if (appl_known && tarnelo->card > tarnelo->written)
			err = _snd_pcm_tarnelofifo_send_now(io, tarnelo);
		if (err == 0)
			err = _snd_pcm_tarnelofifo_cut(io, tarnelo, tarnelo->card);
	} else if (appl_known) {
		err = _snd_pcm_tarnelofifo_send_now(io, tarnelo);
	}
	// A reader inside a frame whose rest waits in the tail gets that rest
	// now, not only with the next stream.
	int tail = _snd_pcm_tarnelofifo_flush_tail(io, tarnelo);
	if (tail == 0 && err == 0 && tarnelo->clear_on_drop == 1)
		tail = _snd_pcm_tarnelofifo_drop_split_frame(io, tarnelo);
	return err < 0 ? err : std::min(tail, 0);
}

snd_pcm_sframes_t snd_pcm_tarnelofifo_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
					       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s transfer called. PCM state is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	if (tarnelo->ring == nullptr)
		return -EBADFD;
	// alsa-lib hands over no more than the ring has room for.
	size = std::min(size, io->buffer_size);
	_snd_pcm_tarnelofifo_take_in(io, tarnelo, areas, offset, size);
	// Every frame offered is accepted, and goes into the FIFO now as far as
	// it has room.
	tarnelo->pending = size;
	const int err = _snd_pcm_tarnelofifo_advance(io, tarnelo, look_use::transfer);
	tarnelo->pending = 0;
	return err == 0 ? static_cast<snd_pcm_sframes_t>(size) : err;
}

// ---- Stream control ----

// Reads the parameters the waits and the position depend on.
void _snd_pcm_tarnelofifo_take_sw_params(snd_pcm_tarnelofifo_t *tarnelo, const snd_pcm_sw_params_t *sw) noexcept
{
	snd_pcm_uframes_t value = 0;
	if (snd_pcm_sw_params_get_boundary(sw, &value) == 0 && value != 0)
		tarnelo->boundary = value;
	if (snd_pcm_sw_params_get_avail_min(sw, &value) == 0)
		tarnelo->avail_min = value;
}

int snd_pcm_tarnelofifo_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	// More free frames than the ring has can never be: a blocking write
	// would wait for ever. alsa-lib keeps what this leaves in the record.
	snd_pcm_uframes_t avail_min = 0;
	if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0 && avail_min > io->buffer_size && io->buffer_size > 0) {
		const int err = snd_pcm_sw_params_set_avail_min(io->pcm, params, io->buffer_size);
		if (err < 0)
			return err;
	}
	_snd_pcm_tarnelofifo_take_sw_params(tarnelo, params);
	return 0;
}

int snd_pcm_tarnelofifo_prepare(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM prepare called. PCM state is %s", _snd_pcm_tarnelofifo_state(io));
	if (tarnelo->fifo_in_fd == -1)
		return -EBADFD;
	// A prepare of a stream that has not stopped stops it, as on a card;
	// alsa-lib calls no stop for it and has already reset its positions.
	int stopped = 0;
	if (tarnelo->streaming) {
		_snd_pcm_tarnelofifo_card_follow(io, tarnelo, _snd_pcm_tarnelofifo_now_ns(),
						 tarnelo->written + (tarnelo->tail_len - tarnelo->tail_done));
		_snd_pcm_tarnelofifo_unshrink(tarnelo);
		stopped = _snd_pcm_tarnelofifo_end_stream(io, tarnelo, false);
	}
	if (tarnelo->foreign) {
		// Whatever another program wrote counts as what an earlier stream
		// left: the next stream follows it.
		const long queued = _snd_pcm_tarnelofifo_queued(tarnelo);
		if (queued >= 0) {
			tarnelo->written = tarnelo->reader_seen + static_cast<std::uint64_t>(queued);
			tarnelo->foreign = false;
		}
	}
	const unsigned int frame_bytes = static_cast<unsigned int>(snd_pcm_frames_to_bytes(io->pcm, 1));
	if (frame_bytes == 0 || frame_bytes > max_frame_bytes)
		return -EINVAL; // only whole-byte formats are offered
	const std::size_t ring_bytes = io->buffer_size * frame_bytes;
	if (tarnelo->ring_bytes < ring_bytes) {
		std::free(tarnelo->ring);
		tarnelo->ring = static_cast<unsigned char *>(std::calloc(1, ring_bytes));
		tarnelo->ring_bytes = tarnelo->ring != nullptr ? ring_bytes : 0;
		if (tarnelo->ring == nullptr) {
			TARNELO_MSG("cannot allocate");
			return -ENOMEM;
		}
	}
	tarnelo->frame_bytes = frame_bytes;
	tarnelo->fifo_full = false;
	tarnelo->timer_wait_ns = 0;
	tarnelo->outpaced = false;
	_snd_pcm_tarnelofifo_restart_at(tarnelo, io->hw_ptr);
	tarnelo->followed_appl = io->appl_ptr;
	tarnelo->last_call_at = _snd_pcm_tarnelofifo_now_ns();

	// snd_pcm_sw_params_t is opaque; its size is known only at run time.
	const std::size_t sw_size = snd_pcm_sw_params_sizeof();
	auto *sw = static_cast<snd_pcm_sw_params_t *>(alloca(sw_size));
	std::memset(sw, 0, sw_size);
	const int err = snd_pcm_sw_params_current(io->pcm, sw);
	if (err == 0)
		_snd_pcm_tarnelofifo_take_sw_params(tarnelo, sw);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s boundary is %lu frames", _snd_pcm_tarnelofifo_pcm_name(io),
			    static_cast<unsigned long>(tarnelo->boundary));
	// A drain or write waiting in another thread looks at the stream again.
	const int timer = _snd_pcm_tarnelofifo_ring(tarnelo);
	return stopped < 0 ? stopped : err < 0 ? err : timer;
}

[[nodiscard]] int _snd_pcm_tarnelofifo_open_write_end(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	// Through the read end rather than the path: it is certainly the FIFO
	// checked at open, even if the path was unlinked or replaced since.
	char path[32];
	(void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", tarnelo->fifo_in_fd);
	const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", tarnelo->fifo_name);
		return err;
	}
	struct stat st{};
	if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode) || st.st_dev != tarnelo->fifo_dev ||
	    st.st_ino != tarnelo->fifo_ino) {
		(void)close(fd);
		TARNELO_MSG("Output %s is not a fifo", tarnelo->fifo_name);
		return -EINVAL;
	}
	epoll_event room{};
	room.data.fd = fd;
	if (epoll_ctl(tarnelo->wait_fd, EPOLL_CTL_ADD, fd, &room) < 0) {
		const int err = -errno;
		(void)close(fd);
		TARNELO_MSG("Failed to create poll fd");
		return err;
	}
	tarnelo->fifo_out_fd = fd;
	tarnelo->room_watch = false;
	return 0;
}

// Without a configured size, the FIFO gets the smallest power of two pages
// that holds the whole ring and a page, and at least two pages: every frame
// the application hands over goes in at once, and at a stop everything a
// card would have played still fits. It never holds more than the ring, since
// the position is what the reader has consumed. A refusal (the FIFO holds
// more, or a limit) keeps the size it has.
void _snd_pcm_tarnelofifo_fit_capacity(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->fifo_size == 0) {
		const long ring = static_cast<long>(snd_pcm_frames_to_bytes(io->pcm, static_cast<snd_pcm_sframes_t>(io->buffer_size)));
		// At least two pages, so that the reader still has one while the
		// next is written, and a page more than the ring: the page the
		// reader is in counts whole while it reads it.
		int size = 2 * page_bytes;
		while (size < max_chosen_capacity && size < ring + page_bytes)
			size *= 2;
		if (size != tarnelo->capacity)
			(void)fcntl(tarnelo->fifo_in_fd, F_SETPIPE_SZ, size);
	}
	const int size = fcntl(tarnelo->fifo_in_fd, F_GETPIPE_SZ);
	if (size > 0)
		tarnelo->capacity = size;
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s fifo %s holds %d bytes", _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name,
			    tarnelo->capacity);
}

int snd_pcm_tarnelofifo_start(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s start called. PCM state is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	if (tarnelo->fifo_out_fd < 0) {
		const int err = _snd_pcm_tarnelofifo_open_write_end(tarnelo);
		if (err < 0)
			return err;
	}
	// The advance writes only while running, so the state is set first.
	int err = snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
	if (err != 0)
		return err;
	_snd_pcm_tarnelofifo_unshrink(tarnelo);
	_snd_pcm_tarnelofifo_fit_capacity(io, tarnelo);
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);

	// What is left of an earlier stream's last frame goes first, then the
	// lead-in, then the frames: the advance writes them in that order.
	tarnelo->lead_origin = tarnelo->written + (tarnelo->tail_len - tarnelo->tail_done);
	tarnelo->lead_left = tarnelo->lead_in_frames * tarnelo->frame_bytes;
	tarnelo->stream_origin = tarnelo->lead_origin + tarnelo->lead_left;
	tarnelo->stream_base = tarnelo->sent = static_cast<snd_pcm_uframes_t>(tarnelo->ptr);
	tarnelo->streaming = true;
	tarnelo->reader_moved_at = tarnelo->pace_mark_at = tarnelo->last_call_at;
	tarnelo->pace_mark_reader = tarnelo->lead_origin;
	tarnelo->pace = reader_pace::unknown;
	tarnelo->card = tarnelo->lead_origin;
	tarnelo->card_at = tarnelo->last_call_at;
	return _snd_pcm_tarnelofifo_advance(io, tarnelo);
}

[[nodiscard]] std::int64_t _snd_pcm_tarnelofifo_frames_to_ns(const snd_pcm_ioplug_t *io, snd_pcm_uframes_t frames) noexcept
{
	return io->rate == 0 ? 0 : static_cast<std::int64_t>(frames) * 1'000'000'000 / io->rate;
}

int snd_pcm_tarnelofifo_stop(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM stop called. PCM state is %s", _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	_snd_pcm_tarnelofifo_unshrink(tarnelo);
	const int err = _snd_pcm_tarnelofifo_end_stream(io, tarnelo, true);
	const int timer = _snd_pcm_tarnelofifo_ring(tarnelo);
	return err < 0 ? err : timer;
}

// A card stops within its own small FIFO: at a pause, what the reader has
// not consumed is taken back out of the FIFO (it is still in the ring, since
// the position is what the reader consumed) and goes again at the resume, at
// once. Only the rest of the frame the reader is in stays.
int snd_pcm_tarnelofifo_pause(snd_pcm_ioplug_t *io, int enable) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s pause called with %d. PCM state is %s", _snd_pcm_tarnelofifo_pcm_name(io), enable,
			    _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	int err = 0;
	if (tarnelo->streaming && tarnelo->ptr >= 0 && !tarnelo->foreign) {
		if (enable != 0) {
			const std::uint64_t before = tarnelo->written;
			err = _snd_pcm_tarnelofifo_cut(io, tarnelo, 0);
			if (err == 0) {
				_snd_pcm_tarnelofifo_resend_from_cut(tarnelo, before);
				// What was taken back was not played, whatever the time.
				tarnelo->card = std::min(tarnelo->card, tarnelo->written + (tarnelo->tail_len - tarnelo->tail_done));
				err = std::min(_snd_pcm_tarnelofifo_flush_tail(io, tarnelo), 0);
			}
		} else {
			err = _snd_pcm_tarnelofifo_send_now(io, tarnelo);
		}
	}
	// A waiter looks at the stream again either way.
	const int timer = _snd_pcm_tarnelofifo_ring(tarnelo);
	return err < 0 ? err : timer;
}

int snd_pcm_tarnelofifo_free(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 1)
		TARNELO_MSG("PCM %s free called, keeping FIFO %s open. State is %s",
			    _snd_pcm_tarnelofifo_pcm_name(io), tarnelo->fifo_name, _snd_pcm_tarnelofifo_state(io));
	// alsa-lib frees the hardware parameters before every new set of them
	// on the same handle, so the FIFO stays open for the next stream. It
	// also unmaps the ring even under a running stream: nothing may be taken
	// from it until the next prepare.
	tarnelo->ptr = -EBADFD;
	// A drain waiting in another thread must not wait for ever.
	(void)_snd_pcm_tarnelofifo_ring(tarnelo);
	return 0;
}

// Everything the instance owns but itself.
void _snd_pcm_tarnelofifo_release(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	_snd_pcm_tarnelofifo_unshrink(tarnelo);
	std::free(tarnelo->fifo_name);
	tarnelo->fifo_name = nullptr;
	std::free(tarnelo->sink);
	tarnelo->sink = nullptr;
	tarnelo->sink_bytes = 0;
	std::free(tarnelo->ring);
	tarnelo->ring = nullptr;
	tarnelo->ring_bytes = 0;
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
	// The last frame begun goes in whole if the FIFO has room for it now,
	// and otherwise out: no later stream of this PCM will finish it, and
	// another PCM's stream must not follow part of a frame.
	if (tarnelo->fifo_out_fd >= 0 && _snd_pcm_tarnelofifo_flush_tail(io, tarnelo) == 0)
		(void)_snd_pcm_tarnelofifo_drop_split_frame(io, tarnelo);
	_snd_pcm_tarnelofifo_release(tarnelo);
	std::free(tarnelo);
	return 0;
}

// ---- Position and poll reporting ----

snd_pcm_sframes_t snd_pcm_tarnelofifo_pointer(snd_pcm_ioplug_t *io) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM pointer called. State is %s", _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	if (tarnelo->fifo_in_fd == -1) {
		tarnelo->ptr = -EBADFD;
		return tarnelo->ptr;
	}
	if (_snd_pcm_tarnelofifo_advance(io, tarnelo, look_use::position) < 0) {
		TARNELO_MSG("PCM %s is unable to advance the pointer. Error was %d", _snd_pcm_tarnelofifo_pcm_name(io),
			    errno);
		tarnelo->ptr = -EPIPE;
	}
	if (tarnelo->debug >= 2)
		TARNELO_MSG("Moving pointer for PCM %s from %d to %d. Application pointer is %d",
			    _snd_pcm_tarnelofifo_pcm_name(io), static_cast<int>(io->hw_ptr), static_cast<int>(tarnelo->ptr),
			    static_cast<int>(io->appl_ptr));
	if (tarnelo->ptr >= 0)
		tarnelo->reported = static_cast<snd_pcm_uframes_t>(tarnelo->ptr);
	return tarnelo->ptr;
}

// The frames written that the reader has not consumed: those in the ring
// and in the FIFO, and whatever the FIFO plays before them (the lead-in, or
// what an earlier stream left).
int snd_pcm_tarnelofifo_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s delay called. State is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	if (io->state == SND_PCM_STATE_XRUN)
		return -EPIPE;
	const int err = _snd_pcm_tarnelofifo_advance(io, tarnelo);
	if (err < 0)
		return err;
	if (tarnelo->ptr < 0)
		return static_cast<int>(tarnelo->ptr);
	snd_pcm_uframes_t frames =
		_snd_pcm_tarnelofifo_frames_between(tarnelo, static_cast<snd_pcm_uframes_t>(tarnelo->ptr), io->appl_ptr);
	if (frames > io->buffer_size)
		frames = 0;
	// While streaming, the advance's look at the FIFO is the same instant as
	// the position; before the start, whatever the FIFO holds plays first.
	std::uint64_t before = 0;
	if (tarnelo->streaming) {
		if (tarnelo->reader_seen < tarnelo->stream_origin)
			before = tarnelo->stream_origin - tarnelo->reader_seen;
	} else {
		// And then the rest of a split frame and the lead-in.
		before = static_cast<std::uint64_t>(std::max(_snd_pcm_tarnelofifo_queued(tarnelo), 0L)) +
			 (tarnelo->tail_len - tarnelo->tail_done) + std::uint64_t{tarnelo->lead_in_frames} * tarnelo->frame_bytes;
	}
	if (tarnelo->frame_bytes != 0)
		frames += static_cast<snd_pcm_uframes_t>((before + tarnelo->frame_bytes - 1) / tarnelo->frame_bytes);
	*delayp = static_cast<snd_pcm_sframes_t>(frames);
	return 0;
}

// The frames the application lacks of avail_min free (above the buffer it
// counts as the buffer), or 0.
[[nodiscard]] snd_pcm_uframes_t _snd_pcm_tarnelofifo_room_short(snd_pcm_ioplug_t *io,
								  const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const snd_pcm_uframes_t need = std::clamp<snd_pcm_uframes_t>(tarnelo->avail_min, 1, io->buffer_size);
	const snd_pcm_uframes_t avail = snd_pcm_ioplug_avail(io, io->hw_ptr, io->appl_ptr);
	return need > avail ? need - avail : 0;
}

// Whether a waiter must return now: the PCM has at least avail_min frames
// free, or is in a state the waiter has to look at. Brings the position up
// to date first: from a new look at the FIFO when `fresh` or draining, else
// from one taken just before if nothing was written since.
[[nodiscard]] bool _snd_pcm_tarnelofifo_ready(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo, bool fresh) noexcept
{
	if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING ||
	    io->state == SND_PCM_STATE_PAUSED) {
		// The sync runs the pointer callback, and with it the advance; it
		// ends a drain that is complete.
		tarnelo->look_again = fresh || io->state == SND_PCM_STATE_DRAINING;
		const int err = snd_pcm_hwsync(io->pcm);
		tarnelo->look_again = false;
		if (err < 0)
			return true;
	}
	switch (io->state) {
	case SND_PCM_STATE_RUNNING:
	case SND_PCM_STATE_PREPARED:
	case SND_PCM_STATE_PAUSED:
		return _snd_pcm_tarnelofifo_room_short(io, tarnelo) == 0;
	case SND_PCM_STATE_DRAINING:
		return false;
	default:
		return true;
	}
}

// A wait for room in a full FIFO wakes at every page the reader frees. A
// reader that takes the stream at its rate (a player, a streaming server)
// frees them at the rate, so while the FIFO holds enough, the timer wakes
// the writer once, when its room is there: the time it needs, or 0 where
// the room is to wake it (a fast reader, a short wait, a draining stream,
// a FIFO that would run dry).
[[nodiscard]] std::int64_t _snd_pcm_tarnelofifo_paced_wait(snd_pcm_ioplug_t *io,
							  const snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	if (tarnelo->pace != reader_pace::at_rate || io->state != SND_PCM_STATE_RUNNING || tarnelo->last_queued <= 0)
		return 0;
	const snd_pcm_uframes_t short_of = _snd_pcm_tarnelofifo_room_short(io, tarnelo);
	if (short_of * tarnelo->frame_bytes < 2 * page_bytes)
		return 0;
	const std::int64_t wait = _snd_pcm_tarnelofifo_frames_to_ns(io, short_of);
	const std::int64_t lasts = _snd_pcm_tarnelofifo_frames_to_ns(
		io, static_cast<snd_pcm_uframes_t>(tarnelo->last_queued) / tarnelo->frame_bytes);
	const std::int64_t late = std::max(paced_slack_ns, wait / paced_slack_divisor);
	if (wait + late > lasts - lasts / paced_margin_divisor)
		return 0;
	return wait + late;
}

// Sets up what wakes a waiter that is not ready: the reader making room in a
// full FIFO, or for a reader at the stream's rate the time until the room is
// there; while the FIFO holds everything written, the time the reader
// needs at the stream's rate to take what the waiter waits for; and
// otherwise (prepared with a full ring, paused) only the application itself,
// whose stop, prepare or resume rings the timer. 0 or a negated errno.
[[nodiscard]] int _snd_pcm_tarnelofifo_arm_wait(snd_pcm_ioplug_t *io, snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const bool moving = tarnelo->streaming && tarnelo->ptr >= 0 &&
			    (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING);
	// A full FIFO wakes the waiter when the reader takes from it, whether or
	// not the ring has more for it.
	bool for_room = moving && tarnelo->fifo_full;
	if (moving && !for_room && io->state == SND_PCM_STATE_DRAINING && tarnelo->last_queued > 0 &&
	    _snd_pcm_tarnelofifo_all_sent(io, tarnelo))
		for_room = _snd_pcm_tarnelofifo_shrink_to_content(tarnelo);
	const std::int64_t paced = for_room ? _snd_pcm_tarnelofifo_paced_wait(io, tarnelo) : 0;
	if (paced > 0)
		for_room = false;
	_snd_pcm_tarnelofifo_watch_room(tarnelo, for_room);
	if (!moving || for_room)
		return tarnelo->timer == timer_use::idle ? 0 : _snd_pcm_tarnelofifo_set_timer(tarnelo, timer_use::idle);
	if (paced > 0) {
		tarnelo->timer_wait_ns = 0;
		return _snd_pcm_tarnelofifo_set_timer(tarnelo, timer_use::armed, paced);
	}

	snd_pcm_uframes_t frames;
	if (io->state == SND_PCM_STATE_DRAINING) {
		frames = _snd_pcm_tarnelofifo_frames_between(tarnelo, io->hw_ptr, io->appl_ptr);
	} else {
		frames = std::max<snd_pcm_uframes_t>(_snd_pcm_tarnelofifo_room_short(io, tarnelo), 1);
	}
	std::int64_t ns = std::clamp(_snd_pcm_tarnelofifo_frames_to_ns(io, frames), min_wait_ns, max_wait_ns);
	const std::int64_t stalled = tarnelo->last_call_at - tarnelo->reader_moved_at;
	if (stalled > stalled_after_ns)
		ns = std::min(max_stalled_wait_ns, stalled);
	else if (tarnelo->timer_wait_ns != 0)
		ns = tarnelo->outpaced ? std::max(min_fast_wait_ns, tarnelo->timer_wait_ns / 2)
				       : std::min(ns, 2 * tarnelo->timer_wait_ns);
	tarnelo->timer_wait_ns = ns;
	return _snd_pcm_tarnelofifo_set_timer(tarnelo, timer_use::armed, ns);
}

int snd_pcm_tarnelofifo_poll_descriptors_count(snd_pcm_ioplug_t *io) noexcept
{
	const snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM poll descriptors count called. State is %s", _snd_pcm_tarnelofifo_state(io));
	return 1;
}

// One descriptor, the same for the PCM's whole life, so that applications
// that fetch it once keep working.
int snd_pcm_tarnelofifo_poll_descriptors(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM poll descriptors called. State is %s", _snd_pcm_tarnelofifo_state(io));
	if (nfds < 1)
		return -EINVAL;
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	int err;
	const bool ready = _snd_pcm_tarnelofifo_ready(io, tarnelo, false);
	tarnelo->rang_ready = ready;
	if (ready)
		err = tarnelo->timer == timer_use::rung ? 0 : _snd_pcm_tarnelofifo_ring(tarnelo);
	else
		err = _snd_pcm_tarnelofifo_arm_wait(io, tarnelo);
	pfds[0] = pollfd{tarnelo->wait_fd, POLLIN, 0};
	return err < 0 ? err : 1;
}

int snd_pcm_tarnelofifo_poll_revents(snd_pcm_ioplug_t *io, pollfd *pfds, unsigned int nfds,
				     unsigned short *revents) noexcept
{
	snd_pcm_tarnelofifo_t *tarnelo = _snd_pcm_tarnelofifo_of(io);
	if (tarnelo->debug >= 2)
		TARNELO_MSG("PCM %s revents called. State is %s", _snd_pcm_tarnelofifo_pcm_name(io),
			    _snd_pcm_tarnelofifo_state(io));
	if (nfds != 1 || pfds[0].fd != tarnelo->wait_fd)
		return -EINVAL;
	_snd_pcm_tarnelofifo_note_call(io, tarnelo);
	// While the write end is watched, a wake-up is the reader making room.
	if (pfds[0].revents != 0 && tarnelo->room_watch)
		tarnelo->fifo_full = false;
	const bool timed = tarnelo->timer == timer_use::armed;
	// After a wait the reader may have done anything; a timer rung because
	// the waiter was ready already leaves nothing to look at again.
	const bool ready = _snd_pcm_tarnelofifo_ready(io, tarnelo, !(tarnelo->rang_ready && tarnelo->timer == timer_use::rung));
	tarnelo->rang_ready = false;
	if (timed) {
		tarnelo->outpaced = tarnelo->last_queued == 0;
		if (tarnelo->outpaced && tarnelo->pace == reader_pace::at_rate)
			tarnelo->pace = reader_pace::unknown;
	}
	// A failure to set up the next wait leaves the old one, which the timer
	// still ends.
	if (!ready)
		(void)_snd_pcm_tarnelofifo_arm_wait(io, tarnelo);
	if (tarnelo->debug >= 2)
		TARNELO_MSG(ready ? "PCM revents POLLOUT" : "PCM revents skipping this wakeup");
	*revents = ready ? POLLOUT : 0;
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
	long long debug = 0;
	long long lead_in_frames = 0;
	long long fifo_size = 0;
};

[[nodiscard]] int _snd_pcm_tarnelofifo_read_string(snd_config_t *node, const char *id, const char **value) noexcept
{
	if (snd_config_get_string(node, value) < 0) {
		TARNELO_MSG("Invalid type for %s", id);
		return -EINVAL;
	}
	return 0;
}

// alsa-lib stores a number that does not fit 32 bits as a 64-bit integer;
// either kind is a number here, to be range-checked like any other.
[[nodiscard]] int _snd_pcm_tarnelofifo_read_integer(snd_config_t *node, const char *id, long long *value) noexcept
{
	long small = 0;
	if (snd_config_get_integer(node, &small) == 0) {
		*value = small;
		return 0;
	}
	if (snd_config_get_integer64(node, value) == 0)
		return 0;
	TARNELO_MSG("Invalid type for %s", id);
	return -EINVAL;
}

// Only formats whose samples are whole bytes can travel as whole frames.
[[nodiscard]] bool _snd_pcm_tarnelofifo_whole_bytes(snd_pcm_format_t format) noexcept
{
	const int bits = snd_pcm_format_physical_width(format);
	return bits > 0 && bits % 8 == 0;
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
		if (format == SND_PCM_FORMAT_UNKNOWN || !_snd_pcm_tarnelofifo_whole_bytes(format)) {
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
	if (std::strcmp(id, "fifo_size") == 0) {
		const int err = _snd_pcm_tarnelofifo_read_integer(node, id, &s->fifo_size);
		if (err == 0 && (s->fifo_size < 0 || (s->fifo_size > 0 && s->fifo_size < page_bytes))) {
			TARNELO_MSG("fifo_size must be 0 or >= 4096");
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

// Opens the FIFO's read end, checks it, and opens the timer and the wait set.
// The write end waits for the first start.
[[nodiscard]] int _snd_pcm_tarnelofifo_open_fds(snd_pcm_tarnelofifo_t *tarnelo) noexcept
{
	const char *path = tarnelo->fifo_name;
	// Look before opening: opening a device's node can have effects of its
	// own. A regular file or a device never reports itself full nor empty,
	// so a write would never stop and a drain never end.
	struct stat st{};
	if (stat(path, &st) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	if (S_ISDIR(st.st_mode)) {
		TARNELO_MSG("Failed to open output fifo %s", path);
		return -EISDIR;
	}
	if (!S_ISFIFO(st.st_mode)) {
		TARNELO_MSG("Output %s is not a fifo", path);
		return -EINVAL;
	}
	// The instance is a reader itself: the write end then opens without
	// blocking whether or not the FIFO's consumer has it open, and writes
	// never raise SIGPIPE.
	tarnelo->fifo_in_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (tarnelo->fifo_in_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	// What was opened is what counts, whatever the path showed before.
	if (fstat(tarnelo->fifo_in_fd, &st) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	if (!S_ISFIFO(st.st_mode)) {
		TARNELO_MSG("Output %s is not a fifo", path);
		return -EINVAL;
	}
	tarnelo->fifo_dev = st.st_dev;
	tarnelo->fifo_ino = st.st_ino;
	// The write end comes later, through the read end; whether it may be
	// opened is known now.
	char self[32];
	(void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", tarnelo->fifo_in_fd);
	if (faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	// One PCM per FIFO, as a sound card is busy while one client has it. A
	// forked child shares the open file, and with it the lock.
	if (flock(tarnelo->fifo_in_fd, LOCK_EX | LOCK_NB) < 0) {
		const int err = errno == EWOULDBLOCK ? -EBUSY : -errno;
		if (err == -EBUSY)
			TARNELO_MSG("Output fifo %s is already in use", path);
		else
			TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	if (tarnelo->fifo_size > 0) {
		if (tarnelo->fifo_size > INT_MAX || fcntl(tarnelo->fifo_in_fd, F_SETPIPE_SZ, static_cast<int>(tarnelo->fifo_size)) < 0) {
			const int err = tarnelo->fifo_size > INT_MAX ? -EINVAL : -errno;
			TARNELO_MSG("Failed to set the size of fifo %s to %lld bytes", path, tarnelo->fifo_size);
			return err;
		}
	}
	tarnelo->capacity = fcntl(tarnelo->fifo_in_fd, F_GETPIPE_SZ);
	if (tarnelo->capacity <= 0)
		tarnelo->capacity = 16 * page_bytes; // Linux's default
	if (tarnelo->fifo_size > 0 && tarnelo->debug >= 1)
		TARNELO_MSG("Fifo %s size set to %d bytes", path, tarnelo->capacity);

	tarnelo->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (tarnelo->timer_fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to create timer fd");
		return err;
	}
	tarnelo->wait_fd = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ring{};
	ring.events = EPOLLIN;
	ring.data.fd = tarnelo->timer_fd;
	if (tarnelo->wait_fd < 0 || epoll_ctl(tarnelo->wait_fd, EPOLL_CTL_ADD, tarnelo->timer_fd, &ring) < 0) {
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
	tarnelo->debug = static_cast<std::uint8_t>(std::clamp(s->debug, 0LL, static_cast<long long>(max_debug)));
	tarnelo->clear_on_drop = s->clear_on_drop;
	tarnelo->lead_in_frames = static_cast<snd_pcm_uframes_t>(s->lead_in_frames);
	tarnelo->fifo_size = s->fifo_size;
	tarnelo->fifo_out_fd = -1;
	tarnelo->fifo_in_fd = -1;
	tarnelo->timer_fd = -1;
	tarnelo->wait_fd = -1;
	tarnelo->timer = timer_use::idle;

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
