# Helpers shared by every library's CMakeLists.

# The Debug build runs every suite and binary test under AddressSanitizer and
# UndefinedBehaviorSanitizer: a use-after-free or stack overflow that passes quietly in a plain
# build fails a test here. Every target of this project gets the flags (system libraries are not
# rebuilt), links included, so the libraries and the programs that link them always agree.
if(KELM_SANITIZE)
  set(kelm_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  # Globals are not given red zones. The undefined-behaviour checks leave a static record behind
  # every check site, hundreds of thousands of them, and registering each at start-up took two
  # thirds of a Debug program's start (0.6 s of `kelm --call`, 0.2 s without) and doubled its
  # memory; the program and binary tests start it thousands of times. Heap, stack and
  # use-after-free checks stay, as do the undefined-behaviour checks themselves.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND kelm_sanitizer_flags --param=asan-globals=0)
  endif()
  add_compile_options("$<$<CONFIG:Debug>:${kelm_sanitizer_flags}>")
  add_link_options("$<$<CONFIG:Debug>:-fsanitize=address,undefined>")
  # The checks' static data holds millions of pointers; a position-independent program has each
  # one relocated at every start, which doubled the start of every program the binary tests run.
  # The Debug programs are linked at a fixed address instead.
  add_link_options("$<$<AND:$<CONFIG:Debug>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-no-pie>")
endif()
# What the sanitizers do at run time, for ctest and scripts/test alike: stop at the first
# report, check leaks at exit, and pass over the system libraries' own lasting allocations.
set(KELM_LSAN_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
set(KELM_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
    "LSAN_OPTIONS=suppressions=${KELM_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

# Registers the tests of a GoogleTest executable with CTest, each run with the settings above.
# gtest_discover_tests hands a list-valued property on as separate arguments, so an ENVIRONMENT of
# three settings would keep only the first; `env` in front of each test's command gives all three.
function(kelm_discover_tests target)
  set_target_properties(${target} PROPERTIES
                        CROSSCOMPILING_EMULATOR "env;${KELM_SANITIZER_ENVIRONMENT}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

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
# A library links only those declared before it in src/CMakeLists.txt, the order of the layers:
# a DEPS entry naming a library not yet declared runs up the list and stops the configure step.
function(kelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^kelm_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "kelm_${name} links ${dep}, which comes after it in src/CMakeLists.txt: "
                          "a library may link only the ones above it there")
    endif()
  endforeach()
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
  kelm_discover_tests(kelm_${name}_tests)
endfunction()
