# cmake -DSOURCE_DIR=<tree> -P check_tree_map.cmake
#
# Fails when the README's map of the tree is no longer true: a folder of src/ without its line
# ("- `src/<folder>/`: …"), or a line naming a folder that is gone.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_tree_map: give -DSOURCE_DIR=<a tree with README.md and src/>")
endif()

file(GLOB entries RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
set(folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${entry}")
    list(APPEND folders "${entry}")
  endif()
endforeach()

file(STRINGS "${SOURCE_DIR}/README.md" lines REGEX "^ *- `src/[a-z_]+/`: ")
set(mapped "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *- `src/([a-z_]+)/`: .*" "\\1" folder "${line}")
  list(APPEND mapped "${folder}")
endforeach()

set(faults "")
foreach(folder IN LISTS folders)
  if(NOT folder IN_LIST mapped)
    list(APPEND faults "src/${folder}/ has no line in the README's map of the tree")
  endif()
endforeach()
foreach(folder IN LISTS mapped)
  if(NOT folder IN_LIST folders)
    list(APPEND faults "the README's map names src/${folder}/, which does not exist")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The map of the tree is out of date:\n  ${text}")
endif()
list(LENGTH folders count)
message(STATUS "check_tree_map: all ${count} folders of src/ are on the map")
