# Cross build for mips: 32-bit big-endian MIPS32, the device's own shape.
# usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips.cmake -DNY_CROSS_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR mips)
set(NY_CROSS_TRIPLET mips-linux-gnu)
set(NY_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
