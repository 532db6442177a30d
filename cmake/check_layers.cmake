# cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
#
# Fails when a library's source includes a header of a library that comes after it in
# <tree>/src/CMakeLists.txt: that list is the order of the layers, and a layer may only use those
# above it. The same order is checked for the DEPS of each library at configure time
# (kelm_library); this catches an include that reaches up without a link to match. Tests of a
# library (*_test.cpp) may use what they like and are not read.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: give -DSOURCE_DIR=<a tree with src/CMakeLists.txt>")
endif()

file(STRINGS "${SOURCE_DIR}/src/CMakeLists.txt" lines REGEX "^add_subdirectory\\(")
set(layers "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^add_subdirectory\\(([a-z_]+)\\).*" "\\1" layer "${line}")
  list(APPEND layers "${layer}")
endforeach()

set(faults "")
foreach(layer IN LISTS layers)
  list(FIND layers "${layer}" rank)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/${layer}/*.h"
       "${SOURCE_DIR}/src/${layer}/*.cpp" "${SOURCE_DIR}/src/${layer}/*.in")
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cpp$")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" used "${include}")
      list(FIND layers "${used}" used_rank)
      if(used_rank GREATER rank)
        list(APPEND faults "${source} includes ${used}/, which comes after ${layer} in src/CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that run up the layers:\n  ${text}")
endif()
list(LENGTH layers count)
message(STATUS "check_layers: ${count} layers, every include runs down the list")
