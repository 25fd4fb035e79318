# find_package(Strand CONFIG) for an unpacked Strand package: give cmake the
# package's folder in CMAKE_PREFIX_PATH (or Strand_DIR=<package>/lib/cmake/Strand).
# Works with Visual Studio (x86) and with the package's two toolchain files
# (cmake/mingw-i686.cmake, cmake/clang-msvc-i686.cmake).
#
#   Strand::Strand    Strand.dll: include/strand/Strand.h, its import library,
#                     and ws2_32 and user32, which hosts of it need
#   Strand::HostKit   the default host kit, Objhost.dll and Sundry.dll, with
#                     HostKit.h (its settings); link it to call those exports
#   STRAND_RUNTIME_DLLS       the three DLLs, to put beside your program
#   strand_copy_runtime(TARGET)  copies them beside TARGET after each build
if(TARGET Strand::Strand)
  return()
endif()

get_filename_component(_strand_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT EXISTS "${_strand_root}/include/strand/Strand.h")
  set(Strand_FOUND FALSE)
  set(Strand_NOT_FOUND_MESSAGE "no include/strand/Strand.h in ${_strand_root}")
  return()
endif()

# Microsoft's linker takes X.lib, mingw-w64's libX.dll.a.
if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
  set(_strand_implib "<NAME>.lib")
else()
  set(_strand_implib "lib<NAME>.dll.a")
endif()

function(_strand_import target name)
  string(REPLACE "<NAME>" "${name}" implib "${_strand_implib}")
  add_library(${target} SHARED IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_strand_root}/bin/${name}.dll"
    IMPORTED_IMPLIB "${_strand_root}/lib/${implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_strand_root}/include")
endfunction()

_strand_import(Strand::Strand Strand)
set_property(TARGET Strand::Strand PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 user32)
_strand_import(Strand::Objhost Objhost)
_strand_import(Strand::Sundry Sundry)
add_library(Strand::HostKit INTERFACE IMPORTED)
set_property(TARGET Strand::HostKit PROPERTY INTERFACE_LINK_LIBRARIES Strand::Objhost Strand::Sundry)
set_property(TARGET Strand::HostKit PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_strand_root}/include/strand")

set(STRAND_RUNTIME_DLLS "${_strand_root}/bin/Strand.dll" "${_strand_root}/bin/Objhost.dll"
    "${_strand_root}/bin/Sundry.dll")

function(strand_copy_runtime target)
  foreach(dll ${STRAND_RUNTIME_DLLS})
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} $<TARGET_FILE_DIR:${target}>)
  endforeach()
endfunction()

set(Strand_FOUND TRUE)
