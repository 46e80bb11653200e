# Shared part of the ARM toolchain files: clang for the target AMSCAN_CROSS_TRIPLET with lld and
# the LLVM binary tools, over the target's Debian multiarch packages (libc6-dev, libstdc++-12-dev,
# libgcc-12-dev, zlib1g-dev, libssl-dev, libgtest-dev, libclang-rt-14-dev of <arch>) in
# /usr/lib/<triplet>. Debian's cross g++ packages are not used: they conflict with g++-multilib,
# which the 32-bit x86 build needs. The test programs run under CMAKE_CROSSCOMPILING_EMULATOR and
# load their runtime from the same multiarch packages (libstdc++6:<arch> and the target's libc).
# The including file sets AMSCAN_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${AMSCAN_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${AMSCAN_CROSS_TRIPLET})
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_NM llvm-nm CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_LIBRARY_ARCHITECTURE ${AMSCAN_CROSS_TRIPLET})
# The host's own libraries must never satisfy a find_package of the target.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AMSCAN_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
