#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages the build, the tests and the demo need (as root).
set -euo pipefail
packages=(
	cmake g++ make pkg-config
	libasound2-dev alsa-utils sox libsox-fmt-alsa
	libgtest-dev libgmock-dev
	clang-14 libclang-rt-14-dev
	valgrind
	dpkg-dev file lintian dpkg-repack
	mpv ffmpeg mplayer mpg123 vorbis-tools python3-pyaudio
	gstreamer1.0-tools gstreamer1.0-alsa gstreamer1.0-plugins-base gstreamer1.0-plugins-good
	pulseaudio pulseaudio-utils
	# The 32-bit build (scripts/test-i386.sh). The i386 development packages
	# are Multi-Arch: same and install beside the amd64 ones, which stay.
	g++-multilib libasound2-dev:i386 libgtest-dev:i386
)
# Packages of the i386 architecture are found only once dpkg knows it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
