# 32-bit ARM, the code of Android's armeabi-v7a (ARMv7, Thumb-2, VFPv3-D16, NEON): clang with the
# armhf multiarch libraries; the tests run under qemu-arm. Plain char is unsigned here and some
# unaligned accesses fault, both hidden on x86.
set(AMSCAN_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
