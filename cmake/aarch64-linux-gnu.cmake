# Cross build for arm64 with Debian's aarch64 toolchain: the target's libraries come from Debian's
# arm64 packages installed beside the host's (multiarch), programs run under qemu-user.
# scripts/test-arm64 installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs run on the arm64 packages' loader and C and C++ libraries, not the toolchain's own copy
# (qemu -L /usr/aarch64-linux-gnu): that loader is of another glibc build than the libc.so.6
# the arm64 libraries bring, and the mixture leaves threads waiting for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# pkg-config reads the arm64 packages' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
