# Fails when a source of folder FOLDER includes a header of a folder that is
# not among ALLOWED (the folders it links, directly or through them).
#   cmake -DFOLDER=extract "-DALLOWED=base;package" "-DFILES=a.cpp;a.h" -DSTAMP=file -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(_bad "")
foreach(f ${FILES})
  file(STRINGS "${f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
  foreach(line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z0-9_]+)/.*" "\\1" dir "${line}")
    if(NOT dir STREQUAL FOLDER AND NOT dir IN_LIST ALLOWED)
      list(APPEND _bad "${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "src/${FOLDER} may include only its own headers and those of ${ALLOWED}:\n  ${_text}")
endif()
file(TOUCH "${STAMP}")
