# SPDX-License-Identifier: LGPL-2.1-or-later
# 32-bit x86 build on an amd64 Debian machine with g++-multilib and the
# i386 development packages (scripts/deps.sh installs them):
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DTARNELO_CORE_TESTS_ONLY=ON
# (scripts/test-i386.sh does it). The programs it builds run on this
# machine as they are, so this is not a cross build: CMAKE_SYSTEM_NAME stays
# unset and CMAKE_CROSSCOMPILING false.

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# find_package looks in lib/<arch> (GTest's CMake files) for this
# architecture, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# pkg-config answers for the i386 alsa-lib only. The toolchain file is read
# at every configure, so a re-run from the build (a changed CMakeLists.txt)
# gets the same.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
