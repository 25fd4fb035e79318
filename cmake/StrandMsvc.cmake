# Programs and import libraries in Microsoft's ABI, built inside the mingw
# tree: clang --target=i686-pc-windows-msvc compiles, lld-link links.
# Wine's headers and import libraries (libwine-dev) stand in for the Windows
# SDK, msvcrt.dll is the C runtime (cmake/msvc/sysroot.sh).
#
#   strand_import_lib(TARGET DEF)
#       lib/<TARGET>.lib, the import library of TARGET's DLL for Microsoft's
#       linker, made from its .def with llvm-dlltool.
#   strand_msvc_exe(NAME SOURCES src... [LIBS lib...] [INCLUDES dir...]
#                   [DEFINES def...] [OPTIONS flag...])
#       bin/<NAME>.exe, a console program. LIBS: a target given to
#       strand_import_lib (Strand, Objhost, Sundry), a Win32 library by name
#       (user32, ws2_32, ...) or a path. kernel32 and msvcrt are always
#       linked. C++ without exceptions, RTTI or the standard library's
#       headers (only the C runtime's); include/ is on the include path.
#       Run it with ${CMAKE_CROSSCOMPILING_EMULATOR} bin/<NAME>.exe.
#   strand_msvc_host(NAME SOURCES src... [LIBS lib...] [DEFINES def...])
#       strand_msvc_exe for a test host of Strand: Strand, Objhost, Sundry,
#       user32 and ws2_32 linked besides LIBS; the source tree and hostkit/
#       on the include path.
#   strand_msvc_test(TEST NAME [ARGS arg...] [TIMEOUT seconds])
#       A ctest entry TEST that runs bin/<NAME>.exe ARGS under the emulator,
#       in bin/ (where the DLLs are); TIMEOUT 240 unless given.

find_program(STRAND_MSVC_CLANGXX clang++ REQUIRED)
find_program(STRAND_MSVC_CLANG clang REQUIRED)
find_program(STRAND_LLD_LINK lld-link REQUIRED)
find_program(STRAND_LLVM_DLLTOOL llvm-dlltool REQUIRED)

set(STRAND_MSVC_SYSROOT ${CMAKE_BINARY_DIR}/msvc)
include(${CMAKE_CURRENT_LIST_DIR}/msvc/WineSdk.cmake)
set(STRAND_MSVC_CXX_FLAGS ${STRAND_MSVC_BASE_FLAGS} ${STRAND_MSVC_CXX_RUNTIME_FLAGS} -std=c++17 -O2 -Wall -Wextra)

add_custom_command(
  OUTPUT ${STRAND_MSVC_SYSROOT}/lib/msvcrt.lib
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/msvc/sysroot.sh ${STRAND_MSVC_SYSROOT} ${STRAND_MSVC_CLANGXX}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/msvc/sysroot.sh ${CMAKE_CURRENT_LIST_DIR}/msvc/crt0.cpp
          ${CMAKE_CURRENT_LIST_DIR}/msvc/chkstk.cpp
  COMMENT "MSVC-ABI libraries for lld-link"
  VERBATIM)
add_custom_target(strand_msvc_sysroot DEPENDS ${STRAND_MSVC_SYSROOT}/lib/msvcrt.lib)

function(strand_import_lib target def)
  set(out ${CMAKE_BINARY_DIR}/lib/${target}.lib)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${STRAND_LLVM_DLLTOOL} -m i386 -d ${def} -l ${out}
    DEPENDS ${def}
    COMMENT "Import library ${target}.lib"
    VERBATIM)
  add_custom_target(${target}_msvc_lib ALL DEPENDS ${out})
  set_property(GLOBAL PROPERTY STRAND_IMPORT_LIB_${target} ${out})
endfunction()

function(strand_msvc_exe name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;INCLUDES;DEFINES;OPTIONS")
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.msvc)
  set(exe ${CMAKE_BINARY_DIR}/bin/${name}.exe)
  set(includes -I${CMAKE_SOURCE_DIR}/include)
  foreach(dir ${arg_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(defines)
  foreach(def ${arg_DEFINES})
    list(APPEND defines -D${def})
  endforeach()

  set(objects)
  foreach(src ${arg_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    set(obj ${objdir}/${base}.obj)
    if(src MATCHES "\\.c$")
      set(compile ${STRAND_MSVC_CLANG} ${STRAND_MSVC_BASE_FLAGS} -std=c11 -O2 -Wall -Wextra)
    else()
      set(compile ${STRAND_MSVC_CLANGXX} ${STRAND_MSVC_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${compile} ${includes} ${defines} ${arg_OPTIONS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "MSVC-ABI ${base}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(libs)
  set(libfiles)
  set(deps strand_msvc_sysroot)
  foreach(lib ${arg_LIBS})
    get_property(implib GLOBAL PROPERTY STRAND_IMPORT_LIB_${lib})
    if(implib)
      list(APPEND libs ${implib})
      list(APPEND libfiles ${implib})
      list(APPEND deps ${lib}_msvc_lib ${lib})
    elseif(lib MATCHES "/")
      list(APPEND libs ${lib})
      list(APPEND libfiles ${lib})
    else()
      string(REGEX REPLACE "\\.lib$" "" lib ${lib})
      list(APPEND libs ${lib}.lib)
    endif()
  endforeach()

  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${STRAND_LLD_LINK} /nologo /subsystem:console /safeseh:no /brepro /out:${exe}
            /libpath:${STRAND_MSVC_SYSROOT}/lib ${objects} ${libs} msvcrt.lib kernel32.lib
    DEPENDS ${objects} ${STRAND_MSVC_SYSROOT}/lib/msvcrt.lib ${libfiles}
    COMMENT "MSVC-ABI link ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  add_dependencies(${name} ${deps})
endfunction()

function(strand_msvc_host name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;DEFINES")
  strand_msvc_exe(${name} SOURCES ${arg_SOURCES}
                  LIBS Strand Objhost Sundry user32 ws2_32 ${arg_LIBS}
                  INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostkit
                  DEFINES ${arg_DEFINES})
endfunction()

function(strand_msvc_test test name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "ARGS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 240)
  endif()
  add_test(NAME ${test} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/${name}.exe ${arg_ARGS}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${arg_TIMEOUT})
endfunction()
