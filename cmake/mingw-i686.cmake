# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
# Programs run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is wine when found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The posix thread model first (std::thread and std::mutex need it), the
# default one otherwise: the package brings both.
find_program(STRAND_MINGW_CC NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc REQUIRED)
find_program(STRAND_MINGW_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++ REQUIRED)
find_program(STRAND_MINGW_RC NAMES i686-w64-mingw32-windres REQUIRED)
set(CMAKE_C_COMPILER ${STRAND_MINGW_CC})
set(CMAKE_CXX_COMPILER ${STRAND_MINGW_CXX})
set(CMAKE_RC_COMPILER ${STRAND_MINGW_RC})
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# find_package(Strand) looks in CMAKE_PREFIX_PATH (an unpacked package) too.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(STRAND_WINE NAMES wine)
  if(STRAND_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${STRAND_WINE})
  endif()
endif()
