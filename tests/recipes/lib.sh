# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared pieces of the recipe tests (sourced): those of tests/install, and
# servers started in process groups of their own that go when the test
# ends, however it ends.

. "$(dirname "${BASH_SOURCE[0]}")/../install/lib.sh"

# Fails the test unless each program is there.
need() {
	local program
	for program in "$@"; do
		command -v "$program" > /dev/null ||
			{ fail "$program is not installed (scripts/deps.sh tests installs it)"; finish; }
	done
}

# A free TCP port on the loopback address.
free_port() {
	perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# The monotonic clock in seconds.
now() {
	perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%.3f\n", clock_gettime(CLOCK_MONOTONIC)'
}

# Starts a command in a process group of its own, so that a pipeline or a
# daemon's children go with it; its group is $started.
pids=()
start() {
	setsid "$@" &
	started=$!
	pids+=("$started")
}

# Ends every group started, with SIGKILL for what has not gone 3 s after
# SIGTERM (ffmpeg blocked in a read heeds SIGTERM only with its next data).
stop_all() {
	local pid i alive
	for pid in "${pids[@]}"; do
		kill -TERM -- "-$pid" 2> /dev/null || true
	done
	for ((i = 0; i < 100; i++)); do
		alive=0
		for pid in "${pids[@]}"; do
			kill -0 -- "-$pid" 2> /dev/null && alive=1
		done
		((alive)) || break
		sleep 0.03
	done
	for pid in "${pids[@]}"; do
		kill -KILL -- "-$pid" 2> /dev/null || true
	done
	pids=()
}
cleanup_hooks+=(stop_all)

# Lets a program that refuses root (icecast2, VLC) run as nobody: the
# directories from the scratch folder up become searchable for it.
as_user=()
if ((EUID == 0)); then
	as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
	dir=$work
	while [[ $dir != / && $dir != /tmp ]]; do
		chmod o+x "$dir"
		dir=$(dirname "$dir")
	done
fi

# The tone in a raw file of 48 kHz S16_LE stereo: sets tone_freq (sox's
# rough frequency, taken over half a second after its start) and tone_length
# (seconds from its first loud sample to its last).
# Usage: measure_tone FILE
measure_tone() {
	local raw=(-t raw -r 48000 -e signed -b 16 -c 2 "$1")
	tone_freq=$(sox "${raw[@]}" -n silence 1 0.01 5% trim 0.1 0.5 remix 1 stat 2>&1 | awk '/Rough/ { print $3 }')
	tone_length=$(sox "${raw[@]}" -n silence 1 0.001 5% reverse silence 1 0.001 5% reverse stat 2>&1 |
		awk '/Length/ { print $3 }')
}
