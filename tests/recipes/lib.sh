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

# A program that refuses root (icecast2, VLC) runs as nobody, a server as
# its own Debian user: as_user runs a command so (as this user when not
# root). The test's scratch folder may lie where other users cannot go (a
# clone, or a TMPDIR, under /root, which Debian makes 0700), so what such a
# program needs goes into $shared, a folder of its own in /tmp, removed
# with the test. Fails at once, saying why, when the user cannot get in.
# Usage: share_with USER GROUP [SUPPLEMENTARY_GROUP]
as_user=()
shared=
share_with() {
	local user=$1 group=$2 groups=${3:-}
	shared=$(mktemp -d /tmp/tarnelo-shared.XXXXXX)
	cleanup_hooks+=("rm -rf '$shared'")
	chmod 755 "$shared"
	if ((EUID == 0)); then
		as_user=(setpriv --reuid="$user" --regid="$group")
		if [[ -n $groups ]]; then
			as_user+=(--groups="$groups")
		else
			as_user+=(--clear-groups)
		fi
	fi
	if ! "${as_user[@]}" test -x "$shared"; then
		fail "user $user cannot get into $shared: /tmp must be open to every user"
		finish
	fi
}

# Copies each FILE into $shared, readable by everyone, and checks that the
# user of share_with can read the copy. Usage: share FILE...
share() {
	local file copy
	for file in "$@"; do
		copy="$shared/$(basename "$file")"
		install -m 644 "$file" "$copy"
		if ! "${as_user[@]}" test -r "$copy"; then
			fail "the user the recipe runs as cannot read $copy"
			finish
		fi
	done
}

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
