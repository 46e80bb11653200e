# 64-bit ARM, Android's arm64-v8a: clang with the arm64 multiarch libraries; the tests run under
# qemu-aarch64. Plain char is unsigned here.
set(AMSCAN_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
