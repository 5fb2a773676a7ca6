// SPDX-License-Identifier: LGPL-2.1-or-later
// tarnelo_isolate COMMAND [ARG...]
//
// Runs one test away from the machine's and the user's state: HOME, TMPDIR
// and the XDG directories point into a scratch folder of its own, and no
// ALSA_* variable of the caller reaches the test. The folder is removed
// however the test ends, and so is every process the test started.
//
// CTest ends a test that overruns its timeout with SIGKILL, sent to the
// process it started and to every descendant it finds, which leaves none of
// them a chance to clean up. So the test runs under a keeper that is not a
// descendant of this launcher (it is started through a child that exits at
// once) and has a session of its own: the keeper sees the launcher vanish
// (end of file on a pipe only the launcher writes), stops the test's
// processes and removes the folder. It is also their subreaper, so a process
// that leaves the session (a daemon) is still found.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Between asking the test's processes to end and killing them: long enough
// for a shell test's exit trap.
constexpr auto grace = std::chrono::seconds(10);

int guard_write = -1;

void forward_signal(int sig)
{
	const unsigned char byte = static_cast<unsigned char>(sig);
	(void)!write(guard_write, &byte, 1);
}

void remove_tree(const std::string &dir)
{
	std::error_code ec;
	fs::remove_all(dir, ec);
	if (!ec)
		return;
	// A test may have left a directory without write or search permission.
	std::error_code ignored;
	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
	for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
	     it.increment(ignored)) {
		if (ignored)
			break;
		if (it->is_directory(ignored) && !it->is_symlink(ignored))
			fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
	}
	fs::remove_all(dir, ec);
	if (ec)
		std::fprintf(stderr, "tarnelo_isolate: cannot remove %s: %s\n", dir.c_str(), ec.message().c_str());
}

// Signals every live process of the test: the keeper's session, and what
// was reparented to the keeper. Returns how many were signalled.
int signal_test_processes(int sig)
{
	const pid_t self = getpid();
	int count = 0;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return 0;
	while (const dirent *e = readdir(proc)) {
		char *end;
		const long pid = std::strtol(e->d_name, &end, 10);
		if (*end != 0 || pid <= 0 || pid == self)
			continue;
		// Plain reads: a process may end while it is looked at, and its
		// stat file then fails with ESRCH.
		char stat[1024];
		const int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		const ssize_t n = read(fd, stat, sizeof stat - 1);
		close(fd);
		if (n <= 0)
			continue;
		stat[n] = 0;
		const char *paren = std::strrchr(stat, ')');
		char state = 0;
		long ppid = 0, group = 0, session = 0;
		if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld %ld", &state, &ppid, &group, &session) != 4 ||
		    state == 'Z' || state == 'X')
			continue;
		if (session == self || ppid == self) {
			kill(static_cast<pid_t>(pid), sig);
			++count;
		}
	}
	closedir(proc);
	return count;
}

void reap_orphans()
{
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

void restore_default_signals()
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void keeper(int guard, int report, const std::string &scratch, char **argv, char **envp)
{
	setsid();
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		signal(sig, SIG_IGN);

	const pid_t test = fork();
	if (test == 0) {
		restore_default_signals();
		execvpe(argv[0], argv, envp);
		std::fprintf(stderr, "tarnelo_isolate: cannot run %s: %s\n", argv[0], std::strerror(errno));
		_exit(127);
	}
	int status = 0;
	if (test < 0) {
		std::fprintf(stderr, "tarnelo_isolate: fork: %s\n", std::strerror(errno));
		status = 125 << 8;
	} else {
		const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
		// Without a pidfd (Linux before 5.3) only the test's end is waited for.
		bool guard_open = pidfd >= 0;
		bool stopping = false;
		clock_type::time_point kill_at{};
		for (;;) {
			pollfd fds[2] = {{pidfd, POLLIN, 0}, {guard, POLLIN, 0}};
			int timeout = -1;
			if (stopping)
				timeout = static_cast<int>(std::max<long>(
					0, std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - clock_type::now())
						   .count()));
			const int n = pidfd < 0 ? 1 : poll(fds, guard_open ? 2 : 1, timeout);
			if (n < 0 && errno == EINTR)
				continue;
			if (n == 0) {
				signal_test_processes(SIGKILL);
				kill_at = clock_type::now() + std::chrono::seconds(1);
				continue;
			}
			if (n < 0 || pidfd < 0 || fds[0].revents != 0) {
				while (waitpid(test, &status, 0) < 0 && errno == EINTR) {
				}
				break;
			}
			if (fds[1].revents != 0) {
				// A signal the launcher got, or its end: then it was
				// killed, and the test goes too.
				unsigned char byte = 0;
				const ssize_t got = read(guard, &byte, 1);
				const int sig = got == 1 ? byte : SIGTERM;
				if (got <= 0)
					guard_open = false;
				signal_test_processes(sig);
				if (!stopping) {
					stopping = true;
					kill_at = clock_type::now() + grace;
				}
			}
		}
		if (pidfd >= 0)
			close(pidfd);
	}

	// Whatever the test left running ends with it.
	for (int i = 0; i < 3000; ++i) {
		reap_orphans();
		if (signal_test_processes(SIGKILL) == 0)
			break;
		usleep(10000);
	}
	reap_orphans();
	remove_tree(scratch);
	(void)!write(report, &status, sizeof status);
	_exit(0);
}

std::string make_dir(const std::string &path)
{
	if (mkdir(path.c_str(), 0700) != 0) {
		std::fprintf(stderr, "tarnelo_isolate: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
		std::exit(125);
	}
	return path;
}

bool replaced(const char *entry)
{
	static const char *const names[] = {"HOME=",	       "TMPDIR=",	  "XDG_CONFIG_HOME=",
					    "XDG_CACHE_HOME=", "XDG_DATA_HOME=",  "XDG_STATE_HOME=",
					    "XDG_RUNTIME_DIR="};
	if (std::strncmp(entry, "ALSA_", 5) == 0)
		return true;
	for (const char *name : names)
		if (std::strncmp(entry, name, std::strlen(name)) == 0)
			return true;
	return false;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: tarnelo_isolate COMMAND [ARG...]\n");
		return 2;
	}
	const char *tmp = std::getenv("TMPDIR");
	std::string name = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tarnelo-isolated-XXXXXX";
	if (mkdtemp(name.data()) == nullptr) {
		std::fprintf(stderr, "tarnelo_isolate: mkdtemp %s: %s\n", name.c_str(), std::strerror(errno));
		return 125;
	}
	const std::string scratch = name;
	const std::string home = make_dir(scratch + "/home");

	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; ++e)
		if (!replaced(*e))
			env.emplace_back(*e);
	env.push_back("HOME=" + home);
	env.push_back("TMPDIR=" + make_dir(scratch + "/tmp"));
	env.push_back("XDG_RUNTIME_DIR=" + make_dir(scratch + "/run"));
	env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
	env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
	env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
	env.push_back("XDG_STATE_HOME=" + home + "/.local/state");
	std::vector<char *> envp;
	for (auto &s : env)
		envp.push_back(s.data());
	envp.push_back(nullptr);

	int guard[2], report[2];
	if (pipe2(guard, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
		std::fprintf(stderr, "tarnelo_isolate: pipe: %s\n", std::strerror(errno));
		remove_tree(scratch);
		return 125;
	}
	std::fflush(nullptr);
	const pid_t starter = fork();
	if (starter < 0) {
		std::fprintf(stderr, "tarnelo_isolate: fork: %s\n", std::strerror(errno));
		remove_tree(scratch);
		return 125;
	}
	if (starter == 0) {
		close(guard[1]);
		close(report[0]);
		const pid_t keeper_pid = fork();
		if (keeper_pid == 0)
			keeper(guard[0], report[1], scratch, argv + 1, envp.data());
		if (keeper_pid < 0)
			std::fprintf(stderr, "tarnelo_isolate: fork: %s\n", std::strerror(errno));
		_exit(0);
	}
	while (waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
	}
	close(guard[0]);
	close(report[1]);
	guard_write = guard[1];

	signal(SIGPIPE, SIG_IGN);
	struct sigaction forward = {};
	forward.sa_handler = forward_signal;
	forward.sa_flags = SA_RESTART;
	sigemptyset(&forward.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &forward, nullptr);

	int status = 0;
	ssize_t got;
	do
		got = read(report[0], &status, sizeof status);
	while (got < 0 && errno == EINTR);
	if (got != static_cast<ssize_t>(sizeof status)) {
		std::fprintf(stderr, "tarnelo_isolate: the test's keeper ended without its result\n");
		remove_tree(scratch);
		return 125;
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status)) {
		// End the way the test ended, so that CTest reports the signal,
		// without a core dump of this launcher.
		const rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		restore_default_signals();
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	return 125;
}
