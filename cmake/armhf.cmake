# Cross-compiles for 32-bit ARM Linux (armhf) with Debian's cross toolchain
# (crossbuild-essential-armhf) against the :armhf development packages
# installed through multiarch: their headers share /usr/include, their
# libraries, CMake packages and pkg-config files live under
# /usr/lib/arm-linux-gnueabihf. scripts/build-armhf installs all of these.
#
# Programs built here (GoogleTest's discovery, ctest's runs) go through
# qemu-arm-static. Their loader and C library are the multiarch ones
# (libc6:armhf, at /lib/ld-linux-armhf.so.3), the same pair a Debian board
# has: the cross toolchain's copy under /usr/arm-linux-gnueabihf may be an older
# release than libc6:armhf, and with it as qemu's prefix the loader mixes the
# two (the host's ld.so.cache names the multiarch libc.so.6), which crashes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(FFV_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FFV_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FFV_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FFV_ARMHF_TRIPLET})

# Multiarch keeps both architectures under one /usr: search only the armhf
# folders for libraries and packages, never the build machine's.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu /usr/local)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config (RE2) reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${FFV_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(FFV_QEMU_ARM qemu-arm-static)
if(FFV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FFV_QEMU_ARM})
endif()
