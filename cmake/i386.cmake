# SPDX-License-Identifier: LGPL-2.1-or-later
# 32-bit x86 build on an amd64 Debian machine with Debian's i686 cross
# compiler (crossbuild-essential-i386) and the i386 development packages
# (scripts/deps.sh installs them):
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DTARNELO_CORE_TESTS_ONLY=ON
# (scripts/test-i386.sh does it). Not g++-multilib: Debian's gcc-multilib
# conflicts with every cross compiler, the Arm ones of cmake/cross.cmake
# included. The programs it builds run on this machine as they are, so this
# is not a cross build: CMAKE_SYSTEM_NAME stays unset and
# CMAKE_CROSSCOMPILING false.

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Debian's name of the architecture, for dpkg-buildflags and the package.
set(TARNELO_DEB_ARCH i386)

# find_package looks in lib/<arch> (GTest's CMake files) for this
# architecture, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# pkg-config answers for the i386 alsa-lib only. The toolchain file is read
# at every configure, so a re-run from the build (a changed CMakeLists.txt)
# gets the same.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
