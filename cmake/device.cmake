# The device build: the libraries and the tool as the device's flash holds
# them. Included from the top CMakeLists.txt before any target is defined.
#
# NY_DEVICE_BUILD (BOOL, default OFF): built for size where that costs no
# measured speed (docs/benchmarks.md, "Size"):
#   - every object with -Os, except the JWE reader's sources and the
#     stand-in's allocator and base64 (NY_DEVICE_SPEED_SOURCES), which keep
#     -O2: -Os costs them instructions per call on mips; whatever the build
#     type, so no -O3 clones or unrolled loops;
#   - each function and object in its own section, and the sections that no
#     exported function reaches dropped at link time (--gc-sections);
#   - link-time optimisation of each library, where the compiler has it:
#     the internal routines that one file calls from another are inlined or
#     dropped.
# NY_DEVICE_MIPS16 (BOOL, default ON for 32-bit MIPS in a device build):
# the cold code (all but NY_DEVICE_MIPS32_SOURCES) in the 16-bit MIPS16e
# encoding, which takes some 12 KB off the stripped library; the hot sources
# and the constant-time code stay MIPS32 (MIPS16e has no conditional move;
# NY_CONSTANT_TIME_CODE in src/constant_time.h marks single functions).
# MIPS16e code has no atomic instructions and 64-bit divisions are libgcc
# calls: the library has neither in it (scripts/check-cross-install fails
# when it needs libgcc_s).
# Off for a CPU without MIPS16e.
# NY_PAGE_SIZE (bytes; empty: the toolchain's default): the page size of
# the target's kernel, to which the linker aligns the segments
# (-z max-page-size, -z common-page-size). The device's kernel has 4096-byte
# pages; the mips linker's default of 64 KiB pads the stripped library with
# some 60 KB of zeros.
option(NY_DEVICE_BUILD "Build the libraries and the tool for the device's flash (size)" OFF)
set(NY_PAGE_SIZE "" CACHE STRING
  "Page size of the target's kernel in bytes (the device: 4096); empty: the toolchain's default")

if(NOT NY_PAGE_SIZE STREQUAL "")
  if(NOT NY_PAGE_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "NY_PAGE_SIZE must be a number of bytes, not '${NY_PAGE_SIZE}'")
  endif()
  math(EXPR ny_page_mask "${NY_PAGE_SIZE} & (${NY_PAGE_SIZE} - 1)")
  if(NOT ny_page_mask EQUAL 0 OR NY_PAGE_SIZE LESS 4096)
    message(FATAL_ERROR "NY_PAGE_SIZE must be a power of two of at least 4096, not ${NY_PAGE_SIZE}")
  endif()
  add_link_options(-Wl,-z,max-page-size=${NY_PAGE_SIZE} -Wl,-z,common-page-size=${NY_PAGE_SIZE})
endif()

# The sources whose code the measured calls run (the JWE reader's copy and
# check of each character, the base64 codec and the allocator behind them):
# -O2 there. The JWE entry points and content encryptions (crypt_jwe.cpp)
# are glue around the backend's ciphers: -Os with MIPS16e there is 3.1 KB
# less, and costs at most 0.17 % of a 4 KiB call's instructions on mips
# (1.2 % to 1.4 % of a 100-byte encryption; bench/bench_device.md).
# A list given on the command line replaces it (to count a variant:
# -DNY_DEVICE_SPEED_SOURCES=none builds everything with -Os).
if(NOT DEFINED NY_DEVICE_SPEED_SOURCES)
  set(NY_DEVICE_SPEED_SOURCES
    ${PROJECT_SOURCE_DIR}/src/json_jwe.cpp
    ${PROJECT_SOURCE_DIR}/src/json_jwe_vector.cpp
    ${PROJECT_SOURCE_DIR}/nyrelcsock/src/cbase64.cpp
    ${PROJECT_SOURCE_DIR}/nyrelcsock/src/slab.cpp)
endif()

# The sources that stay MIPS32 under NY_DEVICE_MIPS16: the hot ones, and
# the one whose secrets the code must not branch on (tests/constant_time)
# throughout. The challenge code's hex codec and compare are marked
# NY_CONSTANT_TIME_CODE (src/constant_time.h), which keeps them MIPS32 in
# a MIPS16e file.
set(NY_DEVICE_MIPS32_SOURCES ${NY_DEVICE_SPEED_SOURCES}
  ${PROJECT_SOURCE_DIR}/src/pkcs1_rejection.cpp)

set(ny_mips16_default OFF)
if(NY_DEVICE_BUILD AND CMAKE_SYSTEM_PROCESSOR MATCHES "^mips" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ny_mips16_default ON)
endif()
option(NY_DEVICE_MIPS16 "Device build: the cold code in MIPS16e (32-bit MIPS only)" ${ny_mips16_default})

# ny_device_sources(): gives the sources of the two lists that the calling
# folder compiles their options (source properties hold per folder).
function(ny_device_sources)
  if(NOT NY_DEVICE_BUILD)
    return()
  endif()
  foreach(source ${NY_DEVICE_MIPS32_SOURCES})
    set(options)
    if(source IN_LIST NY_DEVICE_SPEED_SOURCES)
      list(APPEND options -O2)
    endif()
    if(NY_DEVICE_MIPS16)
      list(APPEND options -mno-mips16)
    endif()
    if(options)
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()

if(NY_DEVICE_BUILD)
  # After the build type's own level (-O2 or -O3), so it is the one taken.
  add_compile_options(-Os -ffunction-sections -fdata-sections)
  # GCC 12 at -Os takes a fresh block handed to a const-pointer parameter
  # for a read of it (the tool's mlock of a new secret block); the release
  # and sanitizer builds keep the warning.
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-Wl,--gc-sections)
  if(NY_DEVICE_MIPS16)
    add_compile_options(-mips16)
  endif()
  ny_device_sources()
  # Link-time optimisation takes the encoding (a target flag) of all the code
  # from the first object, so it would undo the MIPS16e of the cold files;
  # elsewhere it takes some 700 bytes off the x86 library (measured; on
  # mips32 it changes the size by ±200 B). -DCMAKE_INTERPROCEDURAL_OPTIMIZATION
  # decides it either way.
  if(NOT DEFINED CACHE{CMAKE_INTERPROCEDURAL_OPTIMIZATION} AND NOT NY_DEVICE_MIPS16)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT ny_lto_supported OUTPUT ny_lto_output LANGUAGES C CXX)
    if(ny_lto_supported)
      set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    else()
      message(STATUS "device build without link-time optimisation: ${ny_lto_output}")
    endif()
  endif()
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    # The link-time compilation takes its sections from the link's flags.
    add_link_options(-ffunction-sections -fdata-sections)
  endif()
endif()
