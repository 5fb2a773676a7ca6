// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a real program (aplay, speaker-test, sox, ...) as a child process with
// its own ALSA configuration, its output in files, and a hang guard: a child
// that outlives its time is killed and reported, so a hang fails a test
// instead of stalling the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace tarnelo_test {

struct child_result {
	bool timed_out = false;
	int exit_code = -1; // when it exited
	int signal = 0;	    // when a signal ended it
	std::string out;
	std::string err;
	bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class child_process {
public:
	// argv[0] is looked up in PATH. The child sees ALSA_CONFIG_PATH=config
	// (when given) and no other ALSA_* variable, stdin from /dev/null, and
	// stdout and stderr in files named after `log`. LD_PRELOAD is replaced
	// by TARNELO_SANITIZER_PRELOAD when that is set.
	child_process(const std::vector<std::string> &argv, const std::string &config, const std::string &log)
		: out_path_(log + ".out"), err_path_(log + ".err")
	{
		// A sanitized module in an uninstrumented client: with the runtime
		// preloaded the client checks the module fully (see scripts/sanitize.sh).
		const char *preload = std::getenv("TARNELO_SANITIZER_PRELOAD");
		const bool sanitizer = preload != nullptr && *preload != 0;
		std::vector<std::string> env;
		for (char **e = environ; *e != nullptr; ++e)
			if (std::strncmp(*e, "ALSA_", 5) != 0 && !(sanitizer && std::strncmp(*e, "LD_PRELOAD=", 11) == 0))
				env.emplace_back(*e);
		if (!config.empty())
			env.push_back("ALSA_CONFIG_PATH=" + config);
		if (sanitizer)
			env.push_back(std::string("LD_PRELOAD=") + preload);
		std::vector<char *> envp, args;
		for (auto &s : env)
			envp.push_back(s.data());
		envp.push_back(nullptr);
		std::vector<std::string> argv_copy = argv;
		for (auto &s : argv_copy)
			args.push_back(s.data());
		args.push_back(nullptr);

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
		posix_spawn_file_actions_destroy(&actions);
		if (err != 0)
			throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
		pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
		if (pidfd_ < 0) {
			::kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			throw std::runtime_error("pidfd_open failed");
		}
	}

	~child_process()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (pidfd_ >= 0)
			close(pidfd_);
	}

	child_process(const child_process &) = delete;
	child_process &operator=(const child_process &) = delete;

	pid_t pid() const { return pid_; }

	void kill(int sig) const { ::kill(pid_, sig); }

	// Waits for the end of the child; kills it after `timeout`.
	child_result wait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
	{
		child_result r;
		pollfd pfd{pidfd_, POLLIN, 0};
		int n;
		do
			n = poll(&pfd, 1, static_cast<int>(timeout.count()));
		while (n < 0 && errno == EINTR);
		if (n == 0) {
			r.timed_out = true;
			::kill(pid_, SIGKILL);
		}
		int status = 0;
		while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
		}
		pid_ = -1;
		if (WIFEXITED(status))
			r.exit_code = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			r.signal = WTERMSIG(status);
		r.out = read_file(out_path_);
		r.err = read_file(err_path_);
		return r;
	}

	// True once the child has ended (without reaping it), within `timeout`.
	bool ended_within(std::chrono::milliseconds timeout) const
	{
		pollfd pfd{pidfd_, POLLIN, 0};
		return poll(&pfd, 1, static_cast<int>(timeout.count())) == 1;
	}

private:
	std::string out_path_;
	std::string err_path_;
	pid_t pid_ = -1;
	int pidfd_ = -1;
};

// Runs a program to its end (or its hang guard).
inline child_result run(const std::vector<std::string> &argv, const std::string &config, const std::string &log,
			std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
	child_process child(argv, config, log);
	return child.wait(timeout);
}

// Writes a configuration file for clients: the system's alsa.conf, the
// built module, then `pcms` (definitions of pcm.NAME). Returns its path.
// alsa.conf's hooks are dropped: they would load /etc/alsa/conf.d,
// /etc/asound.conf and ~/.asoundrc after this file, whose definitions (an
// installed package, a user's recipes) would override the test's.
inline std::string write_client_config(const std::string &dir, const std::string &pcms)
{
	const std::string path = dir + "/asound.conf";
	std::ofstream out(path);
	out << "</usr/share/alsa/alsa.conf>\n"
	    << "!@hooks []\n"
	    << "pcm_type.tarnelofifo { lib \"" << TARNELO_MODULE_PATH << "\" }\n"
	    << pcms << "\n";
	return path;
}

inline std::string describe(const child_result &r)
{
	std::string s = r.timed_out ? "timed out" : r.signal ? "killed by signal " + std::to_string(r.signal)
							     : "exit " + std::to_string(r.exit_code);
	return s + "\n--- stdout\n" + r.out.substr(0, 4000) + "\n--- stderr\n" + r.err.substr(0, 4000);
}

} // namespace tarnelo_test
