// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fifo.h"

#include "message.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnelo {

void snd_pcm_tarnelofifo_close_fd(int *fd) noexcept
{
	if (*fd != -1) {
		// Nothing useful can be done about a failed close of a descriptor
		// that is being given up anyway.
		(void)::close(*fd);
	}
	*fd = -1;
}

namespace fifo {
namespace {
// The largest FIFO the plugin chooses itself; above it the kernel wants
// privileges by default.
constexpr int max_chosen_capacity = 1 << 20;
// What Linux gives a pipe unless told otherwise.
constexpr int default_capacity = 16 * page_bytes;

// /proc/self/fd/N of a descriptor: the file it has open, whatever its path
// shows now.
struct self_path {
	char text[32];
};
[[nodiscard]] self_path path_of(int fd) noexcept
{
	self_path p{};
	(void)std::snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
	return p;
}
} // namespace

void init(pipe *f) noexcept
{
	f->in_fd = -1;
	f->out_fd = -1;
}

namespace {
// As many symbolic links as the kernel follows in one path.
constexpr int max_links = 40;

// What an open that failed with `err` needs, said after the failure itself.
void say_why(const char *path, int err) noexcept
{
	switch (-err) {
	case ENOENT:
		TARNELO_MSG("%s does not exist: make it first (mkfifo %s) and start what reads it", path, path);
		break;
	case EACCES:
	case EPERM:
		TARNELO_MSG("Permission denied for %s: playing needs read and write access to it, for this user or a "
			    "group it is in (such as audio)",
			    path);
		break;
	case ENOTDIR:
		TARNELO_MSG("A part of the path %s is not a folder", path);
		break;
	case ELOOP:
		TARNELO_MSG("The path %s has too many symbolic links", path);
		break;
	case ENAMETOOLONG:
		TARNELO_MSG("The path %s is too long", path);
		break;
	case EMFILE:
	case ENFILE:
		TARNELO_MSG("No file descriptor is left for %s: close other streams or raise the limit (ulimit -n)", path);
		break;
	case EISDIR:
		TARNELO_MSG("%s is a folder: name a fifo in it", path);
		break;
	default:
		TARNELO_MSG("Opening %s failed with error %d", path, -err);
		break;
	}
}

[[nodiscard]] int open_failed(const char *path, int err) noexcept
{
	TARNELO_MSG("Failed to open output fifo %s", path);
	say_why(path, err);
	return err;
}

// Names the user `uid` for a message: its login name, or its number.
struct user_name {
	char text[64];
};
[[nodiscard]] user_name name_of(uid_t uid) noexcept
{
	user_name n{};
	passwd entry{};
	passwd *found = nullptr;
	char buf[1024];
	if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
		(void)std::snprintf(n.text, sizeof n.text, "%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
	else
		(void)std::snprintf(n.text, sizeof n.text, "uid %u", static_cast<unsigned>(uid));
	return n;
}

// Descriptors that close themselves on every way out.
struct fd_guard {
	int fd = -1;
	fd_guard() = default;
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard() { snd_pcm_tarnelofifo_close_fd(&fd); }
	void reset(int to) noexcept
	{
		snd_pcm_tarnelofifo_close_fd(&fd);
		fd = to;
	}
	[[nodiscard]] int release() noexcept
	{
		const int held = fd;
		fd = -1;
		return held;
	}
};

// Finds what `path` names without opening it for reading or writing (an
// O_PATH descriptor, which has no effect on a device's node), each link
// followed by hand, so that the folder every name lies in is known. A FIFO
// or a link another user may have planted in a world-writable sticky folder
// is refused there, as the kernel's protected_fifos and protected_symlinks
// refuse them: the open never creates, so the kernel would not. The
// descriptor and what it names, or a negated errno, with its messages.
[[nodiscard]] int find(const char *path, struct stat *st) noexcept
{
	char name[PATH_MAX];
	if (std::snprintf(name, sizeof name, "%s", path) >= static_cast<int>(sizeof name))
		return open_failed(path, -ENAMETOOLONG);
	fd_guard from; // the folder a relative link's target starts from
	const uid_t user = geteuid();
	for (int links = 0;; ++links) {
		fd_guard folder, found;
		char *slash = std::strrchr(name, '/');
		if (slash != nullptr && slash[1] == '\0') {
			// A trailing slash asks for a folder: the kernel decides.
			found.reset(openat(from.fd < 0 ? AT_FDCWD : from.fd, name, O_PATH | O_CLOEXEC));
		} else {
			const char *base = name;
			const char *dir = ".";
			if (slash == name) {
				dir = "/";
				base = name + 1;
			} else if (slash != nullptr) {
				*slash = '\0';
				dir = name;
				base = slash + 1;
			}
			folder.reset(openat(from.fd < 0 ? AT_FDCWD : from.fd, dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
			if (folder.fd >= 0)
				found.reset(openat(folder.fd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
		}
		if (folder.fd < 0 && found.fd < 0)
			return open_failed(path, -errno);
		if (found.fd < 0 || fstat(found.fd, st) < 0)
			return open_failed(path, -errno);
		struct stat in{};
		const bool placed = folder.fd >= 0 && fstat(folder.fd, &in) == 0;
		if (S_ISDIR(st->st_mode))
			return open_failed(path, -EISDIR);
		if (!S_ISLNK(st->st_mode) && !S_ISFIFO(st->st_mode)) {
			TARNELO_MSG("Output %s is not a fifo", path);
			return -EINVAL;
		}
		if (placed && planted(in.st_mode, in.st_uid, st->st_uid, user)) {
			TARNELO_MSG("Refusing %s: its %s belongs to %s, in a world-writable sticky folder, so another "
				    "user may be listening. Make the fifo yourself, or put it in a folder that is not "
				    "world-writable, such as /run/stream",
				    path, S_ISLNK(st->st_mode) ? "symbolic link" : "fifo", name_of(st->st_uid).text);
			return -EACCES;
		}
		if (!S_ISLNK(st->st_mode))
			return found.release();
		if (links == max_links)
			return open_failed(path, -ELOOP);
		const ssize_t n = readlinkat(found.fd, "", name, sizeof name);
		if (n < 0)
			return open_failed(path, -errno);
		if (static_cast<std::size_t>(n) >= sizeof name)
			return open_failed(path, -ENAMETOOLONG);
		name[n] = '\0';
		// A relative target starts from the link's own folder.
		from.reset(folder.release());
	}
}
} // namespace

bool planted(mode_t folder_mode, uid_t folder_owner, uid_t owner, uid_t user) noexcept
{
	const bool shared = (folder_mode & S_ISVTX) != 0 && (folder_mode & S_IWOTH) != 0;
	return shared && owner != user && owner != folder_owner;
}

int open(pipe *f, bool trace) noexcept
{
	const char *path = f->name;
	// Found once, and decided on what was found: opening a device's node can
	// have effects of its own, and a regular file or a device never reports
	// itself full nor empty, so a write would never stop and a drain never
	// end. No name is looked up again.
	struct stat st{};
	fd_guard found;
	found.reset(find(path, &st));
	if (found.fd < 0)
		return found.release();
	// The PCM is a reader itself: the write end then opens without blocking
	// whether or not the FIFO's consumer has it open, and writes never raise
	// SIGPIPE.
	f->in_fd = ::open(path_of(found.fd).text, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (f->in_fd < 0)
		return open_failed(path, -errno);
	f->dev = st.st_dev;
	f->ino = st.st_ino;
	// The write end comes later, through the read end; whether it may be
	// opened is known now.
	if (faccessat(AT_FDCWD, path_of(f->in_fd).text, W_OK, AT_EACCESS) < 0)
		return open_failed(path, -errno);
	// One PCM per FIFO, as a sound card is busy while one client has it. A
	// forked child shares the open file, and with it the lock.
	if (flock(f->in_fd, LOCK_EX | LOCK_NB) < 0) {
		const int err = errno == EWOULDBLOCK ? -EBUSY : -errno;
		if (err == -EBUSY)
			TARNELO_MSG("Output fifo %s is already in use", path);
		else
			TARNELO_MSG("Failed to open output fifo %s", path);
		return err;
	}
	if (f->asked_size > 0) {
		if (f->asked_size > INT_MAX || fcntl(f->in_fd, F_SETPIPE_SZ, static_cast<int>(f->asked_size)) < 0) {
			const int err = f->asked_size > INT_MAX ? -EINVAL : -errno;
			TARNELO_MSG("Failed to set the size of fifo %s to %lld bytes", path, f->asked_size);
			return err;
		}
	}
	f->capacity = fcntl(f->in_fd, F_GETPIPE_SZ);
	if (f->capacity <= 0)
		f->capacity = default_capacity;
	if (f->asked_size > 0 && trace)
		TARNELO_MSG("Fifo %s size set to %d bytes", path, f->capacity);
	return 0;
}

bool at_path(const pipe *f) noexcept
{
	struct stat st{};
	if (fstat(f->in_fd, &st) == 0 && st.st_nlink == 0)
		return false;
	if (stat(f->name, &st) < 0)
		return errno != ENOENT && errno != ENOTDIR;
	return st.st_dev == f->dev && st.st_ino == f->ino;
}

int open_write_end(pipe *f) noexcept
{
	// Through the read end rather than the path: it is certainly the FIFO
	// checked at open, even if the path was unlinked or replaced since.
	const int fd = ::open(path_of(f->in_fd).text, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		const int err = -errno;
		TARNELO_MSG("Failed to open output fifo %s", f->name);
		return err;
	}
	struct stat st{};
	if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode) || st.st_dev != f->dev || st.st_ino != f->ino) {
		(void)::close(fd);
		TARNELO_MSG("Output %s is not a fifo", f->name);
		return -EINVAL;
	}
	f->out_fd = fd;
	return 0;
}

void close(pipe *f) noexcept
{
	unshrink(f);
	std::free(f->name);
	f->name = nullptr;
	std::free(f->sink);
	f->sink = nullptr;
	f->sink_bytes = 0;
	snd_pcm_tarnelofifo_close_fd(&f->out_fd);
	snd_pcm_tarnelofifo_close_fd(&f->in_fd);
}

int _snd_pcm_tarnelofifo_chunk_size(unsigned int frame_bytes) noexcept
{
	const auto frame = static_cast<int>(frame_bytes);
	return write_chunk_bytes - write_chunk_bytes % frame;
}

long queued(const pipe *f) noexcept
{
	int bytes = 0;
	if (ioctl(f->in_fd, FIONREAD, &bytes) < 0)
		return -errno;
	return bytes;
}

long reuse(const last_look &last, std::int64_t now, std::uint64_t written, long capacity, look_use use,
	   long room_needed) noexcept
{
	if (use == look_use::fresh || last.at == 0 || now - last.at >= recent_look_ns || written < last.written)
		return -1;
	// Unless settled, a look serves until the next write, which it
	// decided: a position asked for after a write sees what the reader
	// read meanwhile. Since the look the FIFO took what was written, and
	// its reader may have taken some out: it holds at most the sum, and a
	// sum beyond its capacity shows that the reader moved.
	const std::uint64_t since = written - last.written;
	if (since == 0)
		return last.bytes;
	const std::uint64_t most = static_cast<std::uint64_t>(last.bytes) + since;
	if (use != look_use::settled || capacity < 0 || most > static_cast<std::uint64_t>(capacity) ||
	    capacity - static_cast<long>(most) < room_needed)
		return -1;
	return static_cast<long>(most);
}

seen look(pipe *f, std::int64_t now, std::uint64_t written, look_use use, long room_needed) noexcept
{
	const long most = reuse({f->last_queued, f->queued_at, f->queued_written}, now, written, f->capacity, use,
				room_needed);
	if (most >= 0)
		return {most, false};
	const long bytes = queued(f);
	f->queued_at = bytes < 0 ? 0 : now;
	f->queued_written = written;
	return {bytes, true};
}

void forget_look(pipe *f) noexcept
{
	f->queued_at = 0;
}

ssize_t write(pipe *f, const void *buf, std::size_t bytes) noexcept
{
	ssize_t n;
	do
		n = ::write(f->out_fd, buf, bytes);
	while (n < 0 && errno == EINTR);
	if (n < 0 && errno == EAGAIN) {
		f->full = true;
		return 0;
	}
	if (n < 0)
		return -errno;
	if (static_cast<std::size_t>(n) < bytes)
		f->full = true;
	// The kernel puts a write's bytes beyond whole pages into the last page
	// if they fit there, and everything else into new pages.
	auto rest = static_cast<std::size_t>(n);
	const std::size_t over = bytes % page_bytes;
	const unsigned int fill = f->known_empty ? 0 : f->page_fill;
	if (over != 0 && fill != 0 && fill + over <= page_bytes) {
		const std::size_t merged = std::min(over, rest);
		f->page_fill = static_cast<unsigned int>(fill + merged) % page_bytes;
		rest -= merged;
	}
	if (rest > 0)
		f->page_fill = static_cast<unsigned int>(rest % page_bytes);
	f->known_empty = false;
	return n;
}

std::size_t write_size(const pipe *f, std::size_t want, long room, unsigned int frame_bytes) noexcept
{
	// The room is an estimate (pages may be partly used): below one atomic
	// write, let the kernel decide. Above it, whole pages: a write's first
	// bytes beyond them go into the last page only if they fit there, and
	// otherwise leave the rest of that page unused.
	const auto limit = static_cast<std::size_t>(std::max<long>(room - room % page_bytes, write_chunk_bytes));
	if (want > limit)
		want = limit - limit % frame_bytes;
	// A write whose first bytes do not fit into the last page leaves the
	// rest of that page unused for as long as the FIFO holds it. Where that
	// page could be missed (the room is short of the write and a page), the
	// write tops the page up and ends on a page's end, and what is left
	// follows in a write of its own; otherwise one write carries it all.
	const std::size_t top = f->known_empty ? 0 : (page_bytes - f->page_fill) % page_bytes;
	const bool tight = room < room_for_one_write(want);
	if (tight && top != 0 && want > top && (want - top) % page_bytes != 0) {
		const std::size_t fit = top + (want - top) / page_bytes * page_bytes;
		if (fit % frame_bytes == 0)
			want = fit;
	}
	return want;
}

void saw_room(pipe *f, long queued) noexcept
{
	if (f->full && (queued == 0 || queued + 2 * page_bytes <= f->capacity))
		f->full = false;
}

void note_room(pipe *f, long room) noexcept
{
	// Its pages fill in order, each write after the first page takes new
	// ones, and a page is freed only once the reader took all of it. With
	// every page in use, writes still go into what the last one has left;
	// only once that is used up is it full.
	if (room < page_bytes && f->page_fill == 0 && !f->known_empty)
		f->full = true;
}

long read_out(pipe *f) noexcept
{
	// Taking out and putting back is rare (a stop, a pause, a rewind): the
	// buffer is made when first needed, as large as the FIFO or what it
	// holds now (its reader may have enlarged it), so that one read takes
	// all of it, and the reader's bytes and ours cannot interleave.
	const long held = queued(f);
	if (held < 0)
		return held;
	const auto need = static_cast<std::size_t>(std::max<long>(f->capacity, held));
	if (f->sink_bytes < need) {
		auto *bigger = static_cast<unsigned char *>(std::realloc(f->sink, need));
		if (bigger == nullptr)
			return -ENOMEM;
		f->sink = bigger;
		f->sink_bytes = need;
	}
	ssize_t n;
	do
		n = ::read(f->in_fd, f->sink, f->sink_bytes);
	while (n < 0 && errno == EINTR);
	// EAGAIN: empty. End of file cannot come while we hold the write end.
	if (n < 0 && errno != EAGAIN)
		return -errno;
	f->full = false;
	f->queued_at = 0;
	f->queued_written = ~std::uint64_t{0};
	return static_cast<long>(std::max<ssize_t>(n, 0));
}

// Without an asked size, the FIFO gets the smallest power of two pages that
// holds the whole ring twice and a page, and at least two pages: every frame
// the application hands over goes in at once, the reader's block (at most
// the ring) beyond it too, and the page the reader is in counts whole while
// it reads it. A FIFO that lacks a page for them fills, and its reader's
// reads, which wake a writer only as they free a page, come too late. A
// refusal (the FIFO holds more, or a limit) keeps the size it has.
void fit(pipe *f, long ring_bytes) noexcept
{
	if (f->asked_size == 0) {
		int size = 2 * page_bytes;
		while (size < max_chosen_capacity && size < 2 * ring_bytes + page_bytes)
			size *= 2;
		if (size != f->capacity)
			(void)fcntl(f->in_fd, F_SETPIPE_SZ, size);
	}
	const int size = fcntl(f->in_fd, F_GETPIPE_SZ);
	if (size > 0)
		f->capacity = size;
}

// A draining stream waits for the reader's last read, and the kernel wakes a
// writer at a read only from a full FIFO: so the FIFO is shrunk to the
// fewest pages that hold what it has (the kernel refuses anything smaller),
// and when that fills it, the read that frees a page wakes the drain at once
// rather than at the timer's next expiry. The size comes back when the
// stream stops (the drain's end among them), at the next start and at the
// close.
bool shrink_to_content(pipe *f) noexcept
{
	// What it has now, whatever its reader made of it, is what comes back.
	const int now = fcntl(f->in_fd, F_GETPIPE_SZ);
	if (now > 0)
		f->capacity = now;
	// It holds at least as many pages as its bytes fill.
	int size = page_bytes;
	while (size < f->capacity && size < f->last_queued)
		size *= 2;
	for (; size < f->capacity; size *= 2) {
		const int got = fcntl(f->in_fd, F_SETPIPE_SZ, size);
		if (got < 0)
			continue; // it holds more pages than that
		if (f->resting_capacity == 0)
			f->resting_capacity = f->capacity;
		f->capacity = got;
		break;
	}
	pollfd room{f->out_fd, POLLOUT, 0};
	int n;
	do
		n = poll(&room, 1, 0);
	while (n < 0 && errno == EINTR);
	f->full = n == 0;
	return f->full;
}

void unshrink(pipe *f) noexcept
{
	if (f->resting_capacity == 0 || f->in_fd < 0)
		return;
	const int got = fcntl(f->in_fd, F_SETPIPE_SZ, f->resting_capacity);
	f->capacity = got > 0 ? got : fcntl(f->in_fd, F_GETPIPE_SZ);
	f->resting_capacity = 0;
	// It is larger than what it holds now.
	f->full = false;
}

} // namespace fifo
} // namespace tarnelo
