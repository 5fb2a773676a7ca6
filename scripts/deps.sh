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
)
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
	export DEBIAN_FRONTEND=noninteractive
	apt-get update
	apt-get install -y --no-install-recommends "${missing[@]}"
fi
