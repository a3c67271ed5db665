# Cross build for s390x: 64-bit big-endian IBM Z.
# usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake -DNY_CROSS_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(NY_CROSS_TRIPLET s390x-linux-gnu)
set(NY_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
