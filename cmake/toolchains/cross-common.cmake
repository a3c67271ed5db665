# Shared part of the cross toolchains. The including file sets NY_CROSS_TRIPLET
# (the GNU triplet of the compiler) and NY_CROSS_QEMU (the user-mode emulator).
#
# NY_CROSS_SYSROOT is a folder that holds the target's libraries as Debian
# ships them (usr/lib/TRIPLET, usr/include, usr/include/TRIPLET), unpacked
# from their packages rather than installed through multiarch; the tests run
# under "qemu-ARCH -L NY_CROSS_SYSROOT". scripts/cross-test lays it out.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT NY_CROSS_SYSROOT)
  set(NY_CROSS_SYSROOT "$ENV{NY_CROSS_SYSROOT}")
endif()
if(NOT NY_CROSS_SYSROOT)
  message(FATAL_ERROR "set NY_CROSS_SYSROOT to the target's library folder")
endif()
# The variable reaches try_compile projects too: source ones through the
# platform variables, whole projects (check_ipo_supported()) through the
# environment.
set(NY_CROSS_SYSROOT "${NY_CROSS_SYSROOT}" CACHE PATH "Target library folder")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NY_CROSS_SYSROOT)
set(ENV{NY_CROSS_SYSROOT} "${NY_CROSS_SYSROOT}")

set(CMAKE_C_COMPILER ${NY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NY_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NY_CROSS_TRIPLET})

# The compiler brings its own C library (/usr/TRIPLET); the sysroot adds the
# rest. It holds no C library headers, so its folders can come first without
# hiding the compiler's own.
set(CMAKE_FIND_ROOT_PATH "${NY_CROSS_SYSROOT}" /usr/${NY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_ny_includes
  "-isystem ${NY_CROSS_SYSROOT}/usr/include/${NY_CROSS_TRIPLET} -isystem ${NY_CROSS_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_ny_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_ny_includes}")
set(_ny_link
  "-L${NY_CROSS_SYSROOT}/usr/lib/${NY_CROSS_TRIPLET} -Wl,-rpath-link,${NY_CROSS_SYSROOT}/usr/lib/${NY_CROSS_TRIPLET} -Wl,-rpath-link,${NY_CROSS_SYSROOT}/lib/${NY_CROSS_TRIPLET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ny_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ny_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ny_link}")

# pkg-config reads the target's .pc files only, and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${NY_CROSS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${NY_CROSS_SYSROOT}/usr/lib/${NY_CROSS_TRIPLET}/pkgconfig:${NY_CROSS_SYSROOT}/usr/lib/pkgconfig:${NY_CROSS_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# CTest runs the test programs, and GoogleTest's discovery lists them, under
# user-mode emulation, which is many times slower than the host.
find_program(NY_CROSS_QEMU_PATH ${NY_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${NY_CROSS_QEMU_PATH};-L;${NY_CROSS_SYSROOT}")
set(NY_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING "Seconds that listing the tests of one program may take")
