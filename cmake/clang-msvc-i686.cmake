# Cross build in Microsoft's ABI on Debian: clang --target=i686-pc-windows-msvc
# and lld-link, with Wine's headers and import libraries in place of the
# Windows SDK and msvcrt.dll as the C runtime (Debian: clang lld llvm
# libwine-dev:i386). On Windows, use Visual Studio instead of this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-lib)

set(_strand_msvc ${CMAKE_CURRENT_LIST_DIR}/msvc)
include(${_strand_msvc}/WineSdk.cmake)

# Import libraries and the start-up object, made once per build tree.
set(_strand_sysroot ${CMAKE_BINARY_DIR}/msvc-sysroot)
if(NOT EXISTS ${_strand_sysroot}/lib/msvcrt.lib)
  execute_process(COMMAND sh ${_strand_msvc}/sysroot.sh ${_strand_sysroot} RESULT_VARIABLE _rc)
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
