// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tarnelo_test.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarnelo_test {

// Lets a test play into a FIFO through alsa-lib and check what comes out at the other end. A
// scratch_fifo's path goes through fifo_key and pcm_config into open_pcm; after the hardware
// setup, write_all plays bytes that fifo_reader or fifo_peek takes back out for comparison. The
// reader's thread and its callers share the bytes, their time marks and the end-of-file flag under
// one lock, and a condition variable announces changes. Captured messages are process-wide state
// instead, because alsa-lib's hook is a plain function with no context argument.
const char *module_path()
{
	return TARNELO_MODULE_PATH;
}

scratch_fifo::scratch_fifo()
{
	// Under CTest, TMPDIR is the test's own scratch folder (tarnelo_isolate),
	// removed even when the test is killed.
	const char *tmp = std::getenv("TMPDIR");
	// An unset, empty or relative TMPDIR falls back to /tmp, so dir and path are absolute. mkdtemp
	// fills in the X's in place.
	std::string tmpl = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tarnelo-test-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	dir = tmpl;
	path = dir + "/fifo";
	if (mkfifo(path.c_str(), 0600) != 0)
		throw std::runtime_error("mkfifo failed");
}

scratch_fifo::~scratch_fifo()
{
	std::error_code ignored;
	std::filesystem::remove_all(dir, ignored);
}

std::string pcm_config(const std::string &name, const std::string &body)
{
	return "pcm_type.tarnelofifo { lib \"" + std::string(module_path()) + "\" }\n" + "pcm." + name +
	       " {\n type tarnelofifo\n" + body + "\n}\n";
}

std::string fifo_key(const std::string &path)
{
	return "fifo \"" + path + "\"\n";
}

int open_pcm(snd_pcm_t **pcm, const std::string &config, const std::string &name, snd_pcm_stream_t stream,
	     int mode)
{
	snd_config_t *top = nullptr;
	snd_input_t *in = nullptr;
	// Starts an empty tree, so the system's and the user's ALSA configuration play no part in
	// finding the PCM.
	int err = snd_config_top(&top);
	if (err < 0)
		return err;
	err = snd_input_buffer_open(&in, config.data(), static_cast<ssize_t>(config.size()));
	if (err == 0) {
		err = snd_config_load(top, in);
		snd_input_close(in);
	}
	if (err == 0)
		err = snd_pcm_open_lconf(pcm, name.c_str(), stream, mode, top);
	snd_config_delete(top);
	return err;
}

int set_hw(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned channels, unsigned rate, snd_pcm_access_t access,
	   snd_pcm_uframes_t period, snd_pcm_uframes_t buffer)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_hw_params_alloca(&hw);
	// Begins with every configuration the PCM allows; each call below narrows it, and the first
	// error skips the rest. The direction 0 asks for exactly this rate and period, so an
	// unsupported value fails instead of being rounded.
	int err = snd_pcm_hw_params_any(pcm, hw);
	if (err >= 0)
		err = snd_pcm_hw_params_set_access(pcm, hw, access);
	if (err >= 0)
		err = snd_pcm_hw_params_set_format(pcm, hw, format);
	if (err >= 0)
		err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
	if (err >= 0)
		err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
	if (err >= 0 && period != 0)
		err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
	if (err >= 0 && buffer != 0)
		err = snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer);
	if (err >= 0)
		err = snd_pcm_hw_params(pcm, hw);
	return err < 0 ? err : 0;
}

int write_all(snd_pcm_t *pcm, const void *data, snd_pcm_uframes_t frames)
{
	const auto *bytes = static_cast<const std::uint8_t *>(data);
	// Needs a PCM whose parameters are set. Stereo S16 has 4 bytes a frame, so a short write of
	// 100 frames moves the pointer on by 400.
	const auto frame = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
	while (frames > 0) {
		const snd_pcm_sframes_t n = snd_pcm_writei(pcm, bytes, frames);
		if (n < 0)
			return static_cast<int>(n);
		bytes += static_cast<std::size_t>(n) * frame;
		frames -= static_cast<snd_pcm_uframes_t>(n);
	}
	return 0;
}

int set_s16(snd_pcm_t *pcm, snd_pcm_access_t access)
{
	return set_hw(pcm, SND_PCM_FORMAT_S16_LE, 2, 48000, access, period_frames, ring_frames);
}

::testing::AssertionResult open_s16(pcm_handle &h, const scratch_fifo &fifo, const std::string &keys, int mode)
{
	int err = open_pcm(&h.pcm, pcm_config("test", fifo_key(fifo.path) + keys), "test", SND_PCM_STREAM_PLAYBACK, mode);
	if (err != 0)
		return ::testing::AssertionFailure() << "open_pcm: " << err << " (" << snd_strerror(err) << ")";
	err = set_s16(h.pcm);
	if (err != 0)
		return ::testing::AssertionFailure() << "set_s16: " << err << " (" << snd_strerror(err) << ")";
	return ::testing::AssertionSuccess();
}

std::string clear_on_drop_key(bool clear)
{
	return std::string("clear_on_drop \"") + (clear ? "true" : "false") + "\"\n";
}

namespace {

// Guards captured, which any thread calling alsa-lib may append to. Captures must not overlap: a
// second one clears the first one's messages, and its end unhooks both.
std::mutex capture_lock;
std::vector<std::string> captured;

// Keeps the formatted text alone, without file, line, function or error number, cut to 8191
// characters.
void capture_handler(const char *, int, const char *, int, const char *fmt, ...)
{
	char text[8192];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof text, fmt, args);
	va_end(args);
	std::lock_guard<std::mutex> guard(capture_lock);
	captured.emplace_back(text);
}

} // namespace

message_capture::message_capture()
{
	clear();
	snd_lib_error_set_handler(capture_handler);
}

message_capture::~message_capture()
{
	snd_lib_error_set_handler(nullptr);
}

std::vector<std::string> message_capture::lines() const
{
	std::lock_guard<std::mutex> guard(capture_lock);
	return captured;
}

// Matches a whole message, not a part of one; "open" is not found in "open failed".
bool message_capture::contains(const std::string &text) const
{
	for (const auto &line : lines())
		if (line == text)
			return true;
	return false;
}

std::string message_capture::joined() const
{
	std::string all;
	for (const auto &line : lines())
		all += line + "\n";
	return all;
}

void message_capture::clear()
{
	std::lock_guard<std::mutex> guard(capture_lock);
	captured.clear();
}

fifo_reader::fifo_reader(const std::string &path, std::size_t read_size, std::function<bool(std::size_t)> pace)
{
	// Wakes the thread for stop(): its poll has no time limit, so a flag alone would go unseen
	// while the FIFO is quiet.
	if (pipe2(wake_, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe2 failed");
	// Opened here, not on the thread, so that the FIFO has a reader as soon
	// as the constructor returns.
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		throw std::runtime_error("cannot open FIFO for reading");
	// The thread owns fd and closes it on leaving the loop. It starts last, once the wake pipe is
	// ready.
	thread_ = std::thread([this, fd, read_size, pace = std::move(pace)] {
		std::vector<std::uint8_t> buf(read_size);
		for (;;) {
			std::size_t have;
			{
				std::lock_guard<std::mutex> guard(lock_);
				have = data_.size();
			}
			// Called without the lock, so a sleeping hook does not hold up data() or the waits.
			// Stopping here leaves eof_ false: a waiter still short of bytes runs to its timeout.
			if (pace && !pace(have))
				break;
			// A reader that opened before any writer gets no hang-up until a
			// writer has come and gone, so end of file is only believed after
			// poll says so.
			pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
			if (poll(pfds, 2, -1) < 0)
				continue;
			// Looked at before the FIFO: a stop wins even over queued bytes, which stay unread.
			if (pfds[1].revents != 0 || stop_)
				break;
			// Noted before the read: a writer waiting for the FIFO to empty
			// (a drain) may see it empty, and return, as soon as the read
			// has taken the bytes, before this thread gets to note them.
			const auto read_at = std::chrono::steady_clock::now();
			const ssize_t n = read(fd, buf.data(), buf.size());
			if (n < 0)
				continue;
			std::lock_guard<std::mutex> guard(lock_);
			if (n == 0) {
				eof_ = true;
				changed_.notify_all();
				break;
			}
			data_.insert(data_.end(), buf.begin(), buf.begin() + n);
			marks_.emplace_back(data_.size(), read_at);
			changed_.notify_all();
		}
		close(fd);
	});
}

int open_when_written(const std::string &path, std::chrono::milliseconds timeout)
{
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// As in fifo_reader: no hang-up is reported to a reader that opened
	// before any writer, so poll waits for the first bytes or for a writer
	// that leaves.
	const auto until = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
		pollfd pfd = {fd, POLLIN, 0};
		// The time left is worked out anew after each signal, so signals do not stretch the wait.
		// It can fall below 0, which poll would take as no limit, hence the floor.
		const int n = poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
		if (n > 0)
			break;
		if (n == 0 || errno != EINTR) {
			close(fd);
			return -1;
		}
	}
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// The thread polls wake_[0] until it ends, so stop() has to join it before the pipe is closed.
fifo_reader::~fifo_reader()
{
	(void)stop();
	close(wake_[0]);
	close(wake_[1]);
}

bool fifo_reader::wait_for(std::size_t n, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(lock_);
	// End of file ends the wait early, as the thread reads no further. Waiting for 100 bytes when
	// the writer left after 60 returns false without using up the timeout.
	return changed_.wait_for(guard, timeout, [&] { return data_.size() >= n || eof_; }) && data_.size() >= n;
}

bool fifo_reader::wait_eof(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(lock_);
	return changed_.wait_for(guard, timeout, [&] { return eof_; });
}

std::vector<std::uint8_t> fifo_reader::stop()
{
	if (thread_.joinable()) {
		stop_ = true;
		const char byte = 1;
		(void)!write(wake_[1], &byte, 1);
		thread_.join();
	}
	return data();
}

std::vector<std::uint8_t> fifo_reader::data() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return data_;
}

bool fifo_reader::at_eof() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return eof_;
}

std::chrono::steady_clock::time_point fifo_reader::time_reached(std::size_t n, std::chrono::milliseconds timeout)
{
	// A read that has taken the bytes may not have noted them yet: wait for
	// its note. Its time is when it began, so a writer that returned before
	// the read still compares as earlier.
	std::unique_lock<std::mutex> guard(lock_);
	changed_.wait_for(guard, timeout, [&] { return data_.size() >= n || eof_; });
	// Each mark holds the total after a read, so the first one at or above n is the read that
	// reached it. After reads of 100 and 50 bytes, asking for 120 gives the second read's start.
	for (const auto &[count, when] : marks_)
		if (count >= n)
			return when;
	return std::chrono::steady_clock::time_point::max();
}

int queued_bytes(int fd)
{
	int n = 0;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

fifo_peek::fifo_peek(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

fifo_peek::~fifo_peek()
{
	close(fd);
}

int fifo_peek::capacity() const
{
	return fcntl(fd, F_GETPIPE_SZ);
}

bytes fifo_peek::read_all() const
{
	bytes out;
	std::uint8_t buf[65536];
	// Ends on 0 when no writer is left, or on -1 when the FIFO is empty but a writer remains. The
	// second case relies on O_NONBLOCK; a blocking read would hang there.
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		out.insert(out.end(), buf, buf + n);
	return out;
}

bytes concat(const std::vector<bytes> &parts)
{
	bytes all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

double thread_cpu_seconds(pthread_t thread)
{
	clockid_t clock;
	timespec ts{};
	if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0)
		return -1;
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

::testing::AssertionResult same_bytes(const bytes &got, const bytes &want)
{
	if (got == want)
		return ::testing::AssertionSuccess();
	// Compares the common length only, so a missing tail is reported where the shorter one ends: 3
	// bytes that match the start of 5 differ at byte 3.
	const auto n = std::min(got.size(), want.size());
	const auto diff = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin());
	return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << want.size()
					     << "; first difference at byte " << (diff.first - got.begin());
}

int open_fd_count()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (const dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			++n;
	closedir(d);
	return n - 1; // the directory's own descriptor
}

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed)
{
	std::vector<std::uint8_t> out(bytes);
	// Adding 1 lets seed 0 start from 1; the shifts and XORs below would keep a state of 0 at 0.
	std::uint32_t x = seed * 2654435761u + 1;
	for (std::size_t i = 0; i < bytes; ++i) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		// A byte depends on the seed and its position, not on the length asked for, so a shorter
		// pattern is the start of a longer one.
		out[i] = static_cast<std::uint8_t>(x >> 24);
	}
	return out;
}

} // namespace tarnelo_test
