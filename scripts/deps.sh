#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages a task needs (as root), and only those:
#   bash scripts/deps.sh           build the plugin, the demo, the benchmark
#   bash scripts/deps.sh package   also build the Debian package
#   bash scripts/deps.sh cross     also build the module and the package for
#                                  arm64 and armhf (cmake/arm64.cmake, cmake/armhf.cmake)
#   bash scripts/deps.sh tests     also run every test (players, servers,
#                                  sanitizers, fuzzers, lintian, the 32-bit and
#                                  cross builds)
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
	# The 32-bit build (scripts/test-i386.sh): Debian's i686 cross compiler
	# (g++-multilib conflicts with every cross compiler), and the i386
	# development packages and C++ runtime, which are Multi-Arch: same and
	# install beside the amd64 ones, which stay.
	crossbuild-essential-i386 libasound2-dev:i386 libgtest-dev:i386 libstdc++6:i386
	# The cross builds' tests (scripts/test-cross.sh): the test framework and
	# the C++ runtime of each architecture, where multiarch puts them for
	# qemu-user, which runs the test programs.
	libgtest-dev:arm64 libgtest-dev:armhf libstdc++6:arm64 libstdc++6:armhf
	qemu-user
)
# Cross-building for the boards: Debian's cross toolchains and alsa-lib's
# headers and libraries of each architecture (Multi-Arch: same, beside the
# machine's own).
cross=(
	crossbuild-essential-arm64 crossbuild-essential-armhf
	libasound2-dev:arm64 libasound2-dev:armhf
)
case $task in
build) packages=("${build[@]}") ;;
package) packages=("${build[@]}" "${package[@]}") ;;
cross) packages=("${build[@]}" "${package[@]}" "${cross[@]}") ;;
tests) packages=("${build[@]}" "${package[@]}" "${cross[@]}" "${tests[@]}") ;;
*)
	echo "usage: $0 [build|package|cross|tests]" >&2
	exit 2
	;;
esac

# Packages of another architecture are found only once dpkg knows it.
foreign=()
[[ $task == cross || $task == tests ]] && foreign+=(arm64 armhf)
[[ $task == tests ]] && foreign+=(i386)
for arch in "${foreign[@]}"; do
	dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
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
