# Helpers shared by every library's CMakeLists.

# Warnings for Kelm's own code.
function(kelm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # g++ 12 reports -Wrestrict on std::string operations that cannot overlap (GCC bug 105329) at -O2.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # With inlining (-O2, -O3) g++ 12 follows a moved-from std::unique_ptr inside a destroyed
    # temporary Result and reports its delete as freeing a non-heap object. The unoptimised Debug
    # build sees no such paths and keeps the warning.
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-free-nonheap-object>)
    # Inside an inlined coroutine frame g++ 12 loses track of which alternative of a std::expected
    # is set and reports the value as maybe uninitialised (the error alternative was taken).
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
  if(KELM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kelm_library(NAME SOURCES ... DEPS ...): the static library kelm_NAME from src/NAME.
function(kelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kelm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelm_${name} PUBLIC ${ARG_DEPS})
  kelm_warnings(kelm_${name})
endfunction()

# kelm_tests(NAME SOURCES ... DEPS ...): the test executable kelm_NAME_tests, registered with CTest.
function(kelm_tests name)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(kelm_${name}_tests ${ARG_SOURCES})
  target_link_libraries(kelm_${name}_tests PRIVATE kelm_${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kelm_warnings(kelm_${name}_tests)
  gtest_discover_tests(kelm_${name}_tests DISCOVERY_TIMEOUT 60)
endfunction()
