#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# tarnelo_isolate, the launcher every test runs under: the test's
# environment, its status passed on, and that neither its scratch folder nor
# a process it started outlives it, also when the launcher is killed with
# SIGKILL as CTest does at a timeout.
# Usage: isolate_test.sh TARNELO_ISOLATE
set -euo pipefail
isolate=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/tarnelo-isolate-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
pass() {
	echo "ok: $*"
}
# Waits up to 15 s (more than the launcher's grace) for a path to go.
gone() {
	local i
	for ((i = 0; i < 750; i++)); do
		[[ -e $1 ]] || return 0
		sleep 0.02
	done
	return 1
}
alive() {
	kill -0 "$1" 2>/dev/null
}

# The environment: HOME, TMPDIR and the XDG directories in one scratch
# folder, no ALSA_* variable, everything else kept.
ALSA_CONFIG_PATH=/nonexistent ALSA_PLUGIN_DIR=/nonexistent TARNELO_KEPT=yes "$isolate" bash -c '
	echo "$HOME" > "$0/home"
	env > "$0/env"
	[[ -d $HOME && -d $TMPDIR && -d $XDG_RUNTIME_DIR ]] && touch "$0/dirs"' "$out"
scratch=$(dirname "$(cat "$out/home")")
if grep -q '^ALSA_' "$out/env"; then
	fail "ALSA_ variables reach the test: $(grep '^ALSA_' "$out/env")"
elif grep -qx 'TARNELO_KEPT=yes' "$out/env" && [[ -e $out/dirs ]] &&
	grep -qx "TMPDIR=$scratch/tmp" "$out/env" && grep -qx "XDG_CONFIG_HOME=$scratch/home/.config" "$out/env"; then
	pass "HOME, TMPDIR and XDG in $scratch, no ALSA_ variable, the rest kept"
else
	fail "environment: $(grep -E '^(HOME|TMPDIR|XDG_|TARNELO_KEPT)' "$out/env")"
fi
gone "$scratch" && pass "the scratch folder is removed" || fail "$scratch is left"

# The status: an exit code as it is, a signal as the same signal.
cases=(
	"exit 0|0"
	"exit 77|77"
	"kill -SEGV \$\$|139"
)
for c in "${cases[@]}"; do
	script=${c%|*}
	want=${c##*|}
	status=0
	"$isolate" bash -c "$script" 2> /dev/null || status=$?
	((status == want)) && pass "'$script': status $status" || fail "'$script': status $status, expected $want"
done
status=0
"$isolate" /nonexistent/program 2> "$out/err" || status=$?
((status == 127)) && grep -q 'cannot run /nonexistent/program' "$out/err" &&
	pass "a program that cannot be run: status 127" || fail "a program that cannot be run: status $status, $(cat "$out/err")"

# Processes the test leaves behind, also one in a session of its own, end
# with it.
"$isolate" bash -c '
	sleep 300 & echo $! > "$0/left"
	setsid sleep 300 & echo $! >> "$0/left"
	sleep 0.2' "$out"
left=()
mapfile -t left < "$out/left"
survivors=()
for pid in "${left[@]}"; do
	gone "/proc/$pid" || survivors+=("$pid")
done
((${#survivors[@]} == 0)) && pass "the processes it left behind are ended" ||
	fail "still running after the test: ${survivors[*]}"

# The launcher killed with SIGKILL while the test runs: the test is asked
# to end (its exit trap runs), its processes go, and so does the folder.
rm -f "$out/home" "$out/left"
"$isolate" bash -c '
	trap "touch \"$0/trapped\"" EXIT
	echo "$HOME" > "$0/home"
	sleep 300 & echo $! > "$0/left"
	wait' "$out" &
launcher=$!
for ((i = 0; i < 500; i++)); do
	[[ -s $out/left ]] && break
	sleep 0.02
done
kill -KILL "$launcher"
wait "$launcher" 2> /dev/null || true
scratch=$(dirname "$(cat "$out/home")")
child=$(cat "$out/left")
if gone "$scratch" && gone "/proc/$child"; then
	pass "after a SIGKILL of the launcher the folder and the test's processes are gone"
else
	fail "after a SIGKILL of the launcher: folder $(ls -d "$scratch" 2>&1), process $child $(alive "$child" && echo alive)"
	alive "$child" && kill -KILL "$child"
fi
[[ -e $out/trapped ]] && pass "the test's exit trap ran" || fail "the test was not let run its exit trap"

if ((failures)); then
	echo "$failures check(s) failed" >&2
	exit 1
fi
echo "all checks passed"
