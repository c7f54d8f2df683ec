# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# std::thread and std::jthread need). The libraries come from tools/windows/build-deps.sh;
# pass its prefix as KV_MINGW_PREFIX (./dev does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KV_MINGW_PREFIX AND DEFINED ENV{KV_MINGW_PREFIX})
  set(KV_MINGW_PREFIX $ENV{KV_MINGW_PREFIX})
endif()
set(KV_MINGW_PREFIX "${KV_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLE})
if(KV_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KV_MINGW_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${KV_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program ships as one file (mingw-w64's zlib also has a DLL).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
