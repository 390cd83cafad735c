# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu),
# against the arm64 tree that scripts/aarch64_sysroot.sh unpacks: Python's headers,
# liburing and the JSON reader are taken from that tree only, never from the host, and
# ctest runs each test program under qemu-aarch64-static with the tree as its root.
#
# The tree is TARNWELL_AARCH64_SYSROOT from the environment, else build/aarch64/sysroot of
# this source tree (where the scripts put it). The C library and the C++ runtime the
# programs link with are the cross compiler's own; the tree holds the same release's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{TARNWELL_AARCH64_SYSROOT})
  set(TARNWELL_AARCH64_SYSROOT "$ENV{TARNWELL_AARCH64_SYSROOT}")
else()
  get_filename_component(TARNWELL_AARCH64_SYSROOT
    "${CMAKE_CURRENT_LIST_DIR}/../build/aarch64/sysroot" ABSOLUTE)
endif()
if(NOT EXISTS "${TARNWELL_AARCH64_SYSROOT}/usr/include/python3.11/Python.h")
  message(FATAL_ERROR "No arm64 tree in ${TARNWELL_AARCH64_SYSROOT}: run scripts/aarch64_sysroot.sh")
endif()

# Headers, libraries and CMake packages from the arm64 tree and the cross compiler's
# folder only; programs (the host's Python, which reads the JSON reader's location) from
# the host.
set(CMAKE_FIND_ROOT_PATH "${TARNWELL_AARCH64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's pyconfig.h is a switch on the architecture that includes
# <aarch64-linux-gnu/python3.11/pyconfig.h>: the tree's include folder is searched after
# the compiler's own, so that it finds that file without shadowing any header of the cross
# compiler's C library.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${TARNWELL_AARCH64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "-idirafter ${TARNWELL_AARCH64_SYSROOT}/usr/include")

# Python's parts for the module: the arm64 headers. A stable-ABI module links no libpython.
set(Python_INCLUDE_DIR "${TARNWELL_AARCH64_SYSROOT}/usr/include/python3.11" CACHE PATH "")
set(Python3_INCLUDE_DIR "${TARNWELL_AARCH64_SYSROOT}/usr/include/python3.11" CACHE PATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${TARNWELL_AARCH64_SYSROOT}")
