# Cross build for mipsel: 32-bit little-endian MIPS32, the device's instruction set.
# usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake -DNY_CROSS_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(NY_CROSS_TRIPLET mipsel-linux-gnu)
set(NY_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
