#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages a task needs (as root), and only those:
#   bash scripts/deps.sh           build the plugin, the demo, the benchmark
#   bash scripts/deps.sh package   also build the Debian package
#   bash scripts/deps.sh tests     also run every test (players, servers,
#                                  sanitizers, fuzzers, lintian)
set -euo pipefail
task=${1:-build}

# Building: a C++ compiler, CMake, pkg-config and alsa-lib's headers; aplay
# and sox for the demo.
build=(cmake g++ make pkg-config libasound2-dev alsa-utils sox)
# The package's Depends come from dpkg-shlibdeps (dpkg-dev), which CPack
# asks about the files file(1) says are ELF objects.
package=(dpkg-dev file)
# What the tests drive: the test framework, clang and valgrind, the
# package's checks, the players, and the servers of the recipes.
tests=(
	libsox-fmt-alsa
	libgtest-dev libgmock-dev
	clang-14 libclang-rt-14-dev
	valgrind
	lintian dpkg-repack
	mpv ffmpeg mplayer mpg123 vorbis-tools python3-pyaudio
	gstreamer1.0-tools gstreamer1.0-alsa gstreamer1.0-plugins-base gstreamer1.0-plugins-good
	python3-gi gir1.2-gstreamer-1.0
	vlc-bin vlc-plugin-base
	pulseaudio pulseaudio-utils
	icecast2 curl
	pipewire pipewire-bin wireplumber dbus
	snapserver snapclient
	# The 32-bit build (scripts/test-i386.sh). The i386 development packages
	# are Multi-Arch: same and install beside the amd64 ones, which stay.
	g++-multilib libasound2-dev:i386 libgtest-dev:i386
)
case $task in
build) packages=("${build[@]}") ;;
package) packages=("${build[@]}" "${package[@]}") ;;
tests) packages=("${build[@]}" "${package[@]}" "${tests[@]}") ;;
*)
	echo "usage: $0 [build|package|tests]" >&2
	exit 2
	;;
esac

# Packages of the i386 architecture are found only once dpkg knows it.
if [[ $task == tests ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
	dpkg --add-architecture i386
fi
# NAME is the machine's own architecture (or all), NAME:ARCH that one: with
# two architectures, dpkg-query answers for a bare name with either.
native=$(dpkg --print-architecture)
installed() {
	local arch=$native
	[[ $1 == *:* ]] && arch=${1#*:}
	dpkg-query -W -f='${Status} ${Architecture}\n' "${1%%:*}" 2>/dev/null |
		grep -qE "^install ok installed ($arch|all)\$"
}

missing=()
for p in "${packages[@]}"; do
	installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
	export DEBIAN_FRONTEND=noninteractive
	apt-get update
	apt-get install -y --no-install-recommends "${missing[@]}"
fi
