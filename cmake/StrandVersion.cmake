# Strand's version, in one place: the project, the version resources, the
# package's name and Strand.h's STRAND_VERSION_MAJOR/MINOR/PATCH (which a
# test holds to this line).
set(STRAND_VERSION 1.0.0)

# strand_version_resource(TARGET FILE DESCRIPTION): a version resource with
# the project's version (project() in CMakeLists.txt), compiled into the
# mingw target TARGET, whose binary is FILE (name.dll or name.exe).
set(STRAND_VERSION_RC_IN ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

function(strand_version_resource target file description)
  get_filename_component(STRAND_RC_NAME ${file} NAME_WE)
  set(STRAND_RC_FILE ${file})
  set(STRAND_RC_DESCRIPTION ${description})
  if(file MATCHES "\\.dll$")
    set(STRAND_RC_TYPE 0x2)
  else()
    set(STRAND_RC_TYPE 0x1)
  endif()
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${STRAND_VERSION_RC_IN} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
