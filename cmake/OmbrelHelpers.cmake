# Warnings are errors in the project's own targets only, so third-party
# modules compiled alongside are not caught by them.
function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
  ombrel_unity(${target})
endfunction()

# A target's sources compiled in batches, each batch one translation unit:
# the project's units spend most of their time in the same headers (CLI11,
# Eigen, GoogleTest, nlohmann/json), which a batch parses once. Sources with
# their own compile options (the kernel tables) stay apart. So that a batch
# means the same as its files compiled alone, helpers with internal linkage
# carry names unique across a target. GCC's -Wsubobject-linkage takes the
# batched files for headers and is off in such a build.
option(OMBREL_UNITY_BUILD "Compile each target's sources in batches (faster full builds)" ON)
set(OMBREL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
function(ombrel_unity target)
  if(OMBREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OMBREL_UNITY_BATCH_SIZE})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Optimisation levels given after the build type's, so that they win, for
# code whose speed the tests hardly need. The test programs' own code is
# mostly GoogleTest's expansions and oracles on small fixtures: at -O1 it
# compiles in about half the time of -O3 and runs about as fast. The
# tool's glue (its front ends, sound-file and output-file I/O, plots, the
# serve session) and JUCE keep the build's level unless told otherwise.
# The clang sanitizer tree takes -O0 for both (instrumented and optimised,
# these units compile two to four times as slowly, and the suite runs only
# about a fifth longer without their optimisation); the other sanitizer
# and cross trees take -O0 for the glue, JUCE above all.
set(OMBREL_TEST_OPTIMIZATION -O1 CACHE STRING "Optimisation of the test programs' own code (e.g. -O1)")
set(OMBREL_GLUE_OPTIMIZATION "" CACHE STRING
    "Optimisation of the tool's front ends and I/O and of JUCE (empty: the build type's)")

# One folder of the system's own code, as an object library that the
# `ombrel` library collects.
function(ombrel_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  ombrel_warnings(${name})
endfunction()

# A GoogleTest executable registered with CTest.
#   ombrel_add_test(test_name SOURCES a.cpp b.cpp DEPS ombrel_nam LABELS host)
function(ombrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE OMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             OMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A test program run by a user-mode emulator cannot re-execute itself.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE OMBREL_TESTS_UNDER_EMULATOR=1)
  endif()
  # The test programs' own code at OMBREL_TEST_OPTIMIZATION; the code under
  # test keeps the build's level and flags.
  target_compile_options(${name} PRIVATE ${OMBREL_TEST_OPTIMIZATION})
  ombrel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# A Google Benchmark executable.
function(ombrel_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  ombrel_warnings(${name})
endfunction()
