# Fails when a file of a library's folder includes a header of a folder the library does not link.
# Every header is reachable from the one include root, so the compiler alone would accept an
# include that points up or sideways; this check makes such an include fail the build instead.
#   cmake -DROOT=<checkout> -DFOLDER=<folder> -DALLOWED=<folders> -DSTAMP=<file> -P LayeringCheck.cmake
# ALLOWED lists the folders of the libraries the target links directly, its own folder included.

cmake_minimum_required(VERSION 3.25)

# The project's folders that a header can belong to: the actuator's subsystems each count alone.
set(_project_tops platform common actuator controller browser_worker tools)

file(GLOB_RECURSE _files ${ROOT}/${FOLDER}/*.cpp ${ROOT}/${FOLDER}/*.hpp)
set(_violations)
foreach(_file ${_files})
  file(STRINGS ${_file} _lines REGEX "^#include \"")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" _header "${_line}")
    string(REPLACE "/" ";" _parts "${_header}")
    list(GET _parts 0 _top)
    if(NOT _top IN_LIST _project_tops)
      continue()
    endif()
    set(_folder ${_top})
    if(_top STREQUAL "actuator")
      list(GET _parts 1 _subsystem)
      set(_folder "actuator/${_subsystem}")
    endif()
    if(NOT _folder IN_LIST ALLOWED)
      file(RELATIVE_PATH _relative ${ROOT} ${_file})
      list(APPEND _violations "${_relative} includes ${_header}")
    endif()
  endforeach()
endforeach()
if(_violations)
  list(JOIN _violations "\n  " _report)
  message(FATAL_ERROR "${FOLDER} reaches a folder its library does not link:\n  ${_report}")
endif()
file(WRITE ${STAMP} "")
