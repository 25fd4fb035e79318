# Cross build in Microsoft's ABI on Debian: clang --target=i686-pc-windows-msvc
# and lld-link, with Wine's headers and import libraries in place of the
# Windows SDK and msvcrt.dll as the C runtime (Debian: clang-14 lld-14
# llvm-14 libwine-dev:i386, or later versions; the unversioned clang, lld and
# llvm packages do too). On Windows, use Visual Studio instead of this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

# clang++ by its versioned name first (clang-N alone installs no other), then
# the LLVM tools from clang's own folder, /usr/lib/llvm-N/bin, where clang-N,
# lld-N and llvm-N put them all under their plain names.
set(_strand_clang_names)
foreach(_v 20 19 18 17 16 15 14)
  list(APPEND _strand_clang_names clang++-${_v})
endforeach()
find_program(STRAND_CLANGXX NAMES ${_strand_clang_names} clang++ REQUIRED)
file(REAL_PATH ${STRAND_CLANGXX} _strand_clangxx_real)
get_filename_component(STRAND_LLVM_BIN ${_strand_clangxx_real} DIRECTORY)
string(REGEX MATCH "[0-9]+$" _strand_llvm_version "${STRAND_CLANGXX}")
foreach(_tool clang lld-link llvm-lib llvm-rc llvm-dlltool llvm-readobj)
  string(TOUPPER "STRAND_${_tool}" _var)
  string(REPLACE "-" "_" _var "${_var}")
  set(_names ${_tool})
  if(_strand_llvm_version)
    list(APPEND _names ${_tool}-${_strand_llvm_version})
  endif()
  find_program(${_var} NAMES ${_names} HINTS ${STRAND_LLVM_BIN} NO_DEFAULT_PATH)
  find_program(${_var} NAMES ${_names} REQUIRED)
endforeach()

# The compilers as their real files: clang then finds lld-link beside itself.
set(CMAKE_C_COMPILER ${STRAND_LLVM_BIN}/clang)
set(CMAKE_CXX_COMPILER ${_strand_clangxx_real})
if(NOT EXISTS ${CMAKE_C_COMPILER})
  set(CMAKE_C_COMPILER ${STRAND_CLANG})
endif()
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_RC_COMPILER ${STRAND_LLVM_RC})
set(CMAKE_LINKER ${STRAND_LLD_LINK})
set(CMAKE_AR ${STRAND_LLVM_LIB})

set(_strand_msvc ${CMAKE_CURRENT_LIST_DIR}/msvc)
include(${_strand_msvc}/WineSdk.cmake)

# Import libraries, the start-up object and the stack probe, made once per
# build tree with the tools found above.
set(_strand_sysroot ${CMAKE_BINARY_DIR}/msvc-sysroot)
if(NOT EXISTS ${_strand_sysroot}/lib/msvcrt.lib)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${STRAND_LLVM_BIN}:$ENV{PATH}"
                          sh ${_strand_msvc}/sysroot.sh ${_strand_sysroot} ${_strand_clangxx_real}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot make the MSVC-ABI libraries in ${_strand_sysroot}")
  endif()
endif()

list(REMOVE_ITEM STRAND_MSVC_BASE_FLAGS --target=i686-pc-windows-msvc)
string(REPLACE ";" " " _flags "${STRAND_MSVC_BASE_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${_flags}")
string(REPLACE ";" " " _cxx_flags "${STRAND_MSVC_CXX_RUNTIME_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${_flags} ${_cxx_flags}")
set(_link "-fuse-ld=lld-link -Xlinker /libpath:${_strand_sysroot}/lib -Xlinker /safeseh:no -Xlinker /brepro")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
# msvcrt.dll in every configuration: there is no debug C runtime here.
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(STRAND_WINE NAMES wine)
  if(STRAND_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${STRAND_WINE})
  endif()
endif()
