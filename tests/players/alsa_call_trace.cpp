// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into a player (LD_PRELOAD) to record, with CLOCK_MONOTONIC
// times, every stream call it makes into alsa-lib and every message the
// plugin sends through alsa-lib's error hook, into the file named by
// TARNELO_CALL_TRACE. It shows what a player does at the end of a stream
// and at a pause, which the plugin only sees as callbacks. Players that
// load alsa-lib with dlopen (SDL2) reach these wrappers through dlsym.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Null means no tracing: start() sets it once from the environment, and emit() returns at once
// while it is null. It points at the environment string itself, not at a copy.
const char *log_path = nullptr;
// Kept per thread, so a call running in one thread doesn't make another thread's call look nested.
thread_local int depth = 0; // calls alsa-lib makes to itself are marked as nested

using dlsym_fn = void *(*)(void *, const char *);

// This library defines dlsym itself, so a plain call to dlsym here would land in the wrapper at
// the end of the file. dlvsym isn't wrapped and reaches glibc's function, but it needs the exact
// symbol version; the second one is tried when the C library doesn't offer the first.
dlsym_fn real_dlsym()
{
	static dlsym_fn fn = reinterpret_cast<dlsym_fn>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
	if (fn == nullptr)
		fn = reinterpret_cast<dlsym_fn>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5"));
	return fn;
}

// RTLD_NEXT searches the libraries after this one, so it finds alsa-lib's function and not the
// wrapper of the same name. Going through real_dlsym() matters: the dlsym wrapper searches from
// the start for names with "snd_", would return our own wrapper, and that would then call itself
// forever.
template <typename F> F next(const char *name)
{
	return reinterpret_cast<F>(real_dlsym()(RTLD_NEXT, name));
}

void emit(const char *fmt, ...)
{
	if (log_path == nullptr)
		return;
	// Printed as seconds and microseconds: 5 s and 1234567 ns become 5.001234. The zero padding
	// keeps the fraction readable as a decimal.
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	char line[1024];
	// The wrappers log while their own depth_guard is alive, so a call from the player has depth 1
	// and only deeper ones are indented.
	int n = std::snprintf(line, sizeof line, "%ld.%06ld %ld %s", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000,
			      static_cast<long>(syscall(SYS_gettid)), depth > 1 ? "  " : "");
	va_list args;
	va_start(args, fmt);
	// The size leaves one byte spare beyond the terminating NUL. With a prefix of 30 characters
	// the limit is 993, so the text ends at index 1021 at the latest and the NUL sits at 1022.
	n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, fmt, args);
	va_end(args);
	// vsnprintf returns the length the text would have had, so a cut line gives an n beyond the
	// buffer. Clamped to 1022, the newline replaces the NUL and 1023 bytes are written.
	if (n > static_cast<int>(sizeof line) - 2)
		n = sizeof line - 2;
	line[n++] = '\n';
	// Opened for each line: a daemon (PulseAudio) closes every descriptor
	// it did not open itself when it starts.
	const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	// The whole line goes out in a single write on an O_APPEND descriptor, so that lines from
	// several threads or processes land one after another. If the open fails the line is dropped
	// and the player carries on.
	if (fd >= 0) {
		(void)!write(fd, line, static_cast<std::size_t>(n));
		close(fd);
	}
}

// The player's own handler, stored by the snd_lib_error_set_handler wrapper. Null sends messages
// to stderr.
snd_lib_error_handler_t app_handler = nullptr;

// Formats the message once, because the argument list can't be handed on to a second variadic
// function, then logs it and passes on the finished text.
void trace_handler(const char *file, int line, const char *function, int err, const char *fmt, ...)
{
	char text[1024];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof text, fmt, args);
	va_end(args);
	emit("message %s", text);
	if (app_handler != nullptr)
		app_handler(file, line, function, err, "%s", text);
	else
		std::fprintf(stderr, "ALSA lib %s:%d:(%s) %s\n", file, line, function, text);
}

// Counts the wrapper calls active in this thread. Being a scoped object, it drops the count only
// on return, after the wrapper's emit().
struct depth_guard {
	depth_guard() { ++depth; }
	~depth_guard() { --depth; }
};

// Runs when the library is loaded. The path has to be set before the first emit(), and
// trace_handler is installed through next() because a direct call would reach the wrapper below,
// which only stores the handler. An unset or empty variable turns off the log, but the handler is
// installed all the same.
__attribute__((constructor)) void start()
{
	const char *path = std::getenv("TARNELO_CALL_TRACE");
	if (path != nullptr && *path != 0)
		log_path = path;
	emit("process %ld", static_cast<long>(getpid()));
	next<int (*)(snd_lib_error_handler_t)>("snd_lib_error_set_handler")(trace_handler);
}

} // namespace

// Defines a wrapper that forwards the call and logs its result. The parameter list must name the
// handle pcm, since the body prints it, and at least one value must follow fmt. Those values are
// evaluated after the real call, so they can use r and whatever the call stored through its
// pointers. For snd_pcm_wait with timeout 100 and result 1, the line ends in " 100 -> 1".
#define TRACE_CALL(ret_t, name, params, args, fmt, ...)                                \
	extern "C" ret_t name params                                                   \
	{                                                                              \
		static auto real = next<ret_t(*) params>(#name);                       \
		depth_guard guard;                                                     \
		const ret_t r = real args;                                             \
		emit(#name " %p" fmt, static_cast<void *>(pcm), __VA_ARGS__);          \
		return r;                                                              \
	}

// Keeps the player's handler out of alsa-lib so that trace_handler stays installed and calls it in
// turn. Passing null brings back the stderr output.
extern "C" int snd_lib_error_set_handler(snd_lib_error_handler_t handler)
{
	app_handler = handler;
	return 0;
}

extern "C" int snd_pcm_open(snd_pcm_t **pcmp, const char *name, snd_pcm_stream_t stream, int mode)
{
	static auto real = next<int (*)(snd_pcm_t **, const char *, snd_pcm_stream_t, int)>("snd_pcm_open");
	depth_guard guard;
	const int r = real(pcmp, name, stream, mode);
	// The handle is read only after a successful open; a failed one is logged as a null pointer.
	emit("snd_pcm_open %p \"%s\" stream %d mode %#x -> %d", r == 0 ? static_cast<void *>(*pcmp) : nullptr, name,
	     stream, mode, r);
	return r;
}

extern "C" int snd_pcm_hw_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *params)
{
	static auto real = next<int (*)(snd_pcm_t *, snd_pcm_hw_params_t *)>("snd_pcm_hw_params");
	depth_guard guard;
	const int r = real(pcm, params);
	snd_pcm_uframes_t period = 0, buffer = 0;
	unsigned rate = 0, channels = 0;
	snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
	snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
	// The getters need a settled configuration, which exists only once the call has succeeded.
	// After a failure the line shows the initial values, including an access name that nobody
	// chose, and -1 for can_pause, so look at the result first.
	if (r == 0) {
		snd_pcm_hw_params_get_period_size(params, &period, nullptr);
		snd_pcm_hw_params_get_buffer_size(params, &buffer);
		snd_pcm_hw_params_get_rate(params, &rate, nullptr);
		snd_pcm_hw_params_get_channels(params, &channels);
		snd_pcm_hw_params_get_format(params, &format);
		snd_pcm_hw_params_get_access(params, &access);
	}
	emit("snd_pcm_hw_params %p %s %u ch %u Hz %s period %lu buffer %lu can_pause %d -> %d", static_cast<void *>(pcm),
	     snd_pcm_format_name(format), channels, rate, snd_pcm_access_name(access), period, buffer,
	     r == 0 ? snd_pcm_hw_params_can_pause(params) : -1, r);
	return r;
}

extern "C" int snd_pcm_sw_params(snd_pcm_t *pcm, snd_pcm_sw_params_t *params)
{
	static auto real = next<int (*)(snd_pcm_t *, snd_pcm_sw_params_t *)>("snd_pcm_sw_params");
	depth_guard guard;
	const int r = real(pcm, params);
	// These are the caller's settings, so they are read whatever the result was.
	snd_pcm_uframes_t start = 0, stop = 0, avail_min = 0, silence_threshold = 0, silence_size = 0;
	snd_pcm_sw_params_get_start_threshold(params, &start);
	snd_pcm_sw_params_get_stop_threshold(params, &stop);
	snd_pcm_sw_params_get_avail_min(params, &avail_min);
	snd_pcm_sw_params_get_silence_threshold(params, &silence_threshold);
	snd_pcm_sw_params_get_silence_size(params, &silence_size);
	emit("snd_pcm_sw_params %p start %lu stop %lu avail_min %lu silence %lu/%lu -> %d", static_cast<void *>(pcm),
	     start, stop, avail_min, silence_threshold, silence_size, r);
	return r;
}

extern "C" int snd_pcm_status(snd_pcm_t *pcm, snd_pcm_status_t *status)
{
	static auto real = next<int (*)(snd_pcm_t *, snd_pcm_status_t *)>("snd_pcm_status");
	depth_guard guard;
	const int r = real(pcm, status);
	// Must come after the real call, which fills in the status.
	emit("snd_pcm_status %p state %s delay %ld avail %lu -> %d", static_cast<void *>(pcm),
	     snd_pcm_state_name(snd_pcm_status_get_state(status)), snd_pcm_status_get_delay(status),
	     snd_pcm_status_get_avail(status), r);
	return r;
}

// In the formats below, inputs come before the arrow and results after it. The delay calls read
// their outputs only when r is 0 and log 0 otherwise. For snd_pcm_recover the number before the
// arrow is err; silent isn't logged.
TRACE_CALL(int, snd_pcm_close, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_prepare, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_reset, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_start, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_drop, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_drain, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_hwsync, (snd_pcm_t * pcm), (pcm), " -> %d", r)
TRACE_CALL(int, snd_pcm_pause, (snd_pcm_t * pcm, int enable), (pcm, enable), " %d -> %d", enable, r)
TRACE_CALL(int, snd_pcm_nonblock, (snd_pcm_t * pcm, int nonblock), (pcm, nonblock), " %d -> %d", nonblock, r)
TRACE_CALL(int, snd_pcm_wait, (snd_pcm_t * pcm, int timeout), (pcm, timeout), " %d -> %d", timeout, r)
TRACE_CALL(int, snd_pcm_recover, (snd_pcm_t * pcm, int err, int silent), (pcm, err, silent), " %d -> %d", err, r)
TRACE_CALL(int, snd_pcm_delay, (snd_pcm_t * pcm, snd_pcm_sframes_t *delay), (pcm, delay), " -> %d, %ld", r,
	   r == 0 ? *delay : 0L)
TRACE_CALL(int, snd_pcm_avail_delay, (snd_pcm_t * pcm, snd_pcm_sframes_t *avail, snd_pcm_sframes_t *delay),
	   (pcm, avail, delay), " -> %d, avail %ld delay %ld", r, r == 0 ? *avail : 0L, r == 0 ? *delay : 0L)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_avail, (snd_pcm_t * pcm), (pcm), " -> %ld", r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_avail_update, (snd_pcm_t * pcm), (pcm), " -> %ld", r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_writei, (snd_pcm_t * pcm, const void *buffer, snd_pcm_uframes_t size),
	   (pcm, buffer, size), " %lu -> %ld", size, r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_writen, (snd_pcm_t * pcm, void **bufs, snd_pcm_uframes_t size),
	   (pcm, bufs, size), " %lu -> %ld", size, r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_mmap_writei, (snd_pcm_t * pcm, const void *buffer, snd_pcm_uframes_t size),
	   (pcm, buffer, size), " %lu -> %ld", size, r)
TRACE_CALL(int, snd_pcm_mmap_begin,
	   (snd_pcm_t * pcm, const snd_pcm_channel_area_t **areas, snd_pcm_uframes_t *offset,
	    snd_pcm_uframes_t *frames),
	   (pcm, areas, offset, frames), " -> %d, offset %lu frames %lu", r, *offset, *frames)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_mmap_commit, (snd_pcm_t * pcm, snd_pcm_uframes_t offset, snd_pcm_uframes_t frames),
	   (pcm, offset, frames), " %lu %lu -> %ld", offset, frames, r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_rewindable, (snd_pcm_t * pcm), (pcm), " -> %ld", r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_rewind, (snd_pcm_t * pcm, snd_pcm_uframes_t frames), (pcm, frames),
	   " %lu -> %ld", frames, r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_forwardable, (snd_pcm_t * pcm), (pcm), " -> %ld", r)
TRACE_CALL(snd_pcm_sframes_t, snd_pcm_forward, (snd_pcm_t * pcm, snd_pcm_uframes_t frames), (pcm, frames),
	   " %lu -> %ld", frames, r)

// SDL2 looks alsa-lib's functions up in the handle it opened: hand it the
// wrappers above instead.
extern "C" void *dlsym(void *handle, const char *name)
{
	// Only names starting with "snd_" are redirected; other lookups go straight to the handle.
	if (std::strncmp(name, "snd_", 4) == 0) {
		// RTLD_DEFAULT searches in load order, where a preloaded library comes ahead of alsa-lib,
		// so a wrapped name such as snd_pcm_open yields the wrapper. A name not found there falls
		// through to the caller's handle.
		void *own = real_dlsym()(RTLD_DEFAULT, name);
		if (own != nullptr)
			return own;
	}
	return real_dlsym()(handle, name);
}
