# Cross build for aarch64 Linux with Debian's GCC cross compiler and the :arm64 multiarch
# libraries (scripts/bootstrap-aarch64). Programs the build runs (tests) go through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, CMake package files and pkg-config files come from the multiarch directories
# (/usr/lib/aarch64-linux-gnu, found through CMAKE_LIBRARY_ARCHITECTURE); headers from
# /usr/include as on the host (Boost is headers only).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No QEMU_LD_PREFIX: the binaries' loader and libraries are the multiarch ones in /lib and
# /usr/lib/aarch64-linux-gnu, which qemu finds by itself. Pointing it at /usr/aarch64-linux-gnu
# mixes that tree's loader with the newer multiarch libc.
find_program(HOLLIN_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HOLLIN_QEMU_AARCH64})
