# The tests' one precompiled header: GoogleTest and the standard headers most tests use. Parsing
# them is most of what a small test file costs to compile, in each sanitizer build. corv_test_pch is
# an executable like every test, so that the header is compiled with the flags every test target
# shares (the directory's compile options, PIE); a mismatch is an error (-Winvalid-pch with
# -Werror), never a silent full parse.
if(CORV_TESTS AND NOT TARGET corv_test_pch)
  file(WRITE "${CMAKE_BINARY_DIR}/corv_test_pch.cc" "// Only builds the tests' precompiled header.\n")
  add_executable(corv_test_pch EXCLUDE_FROM_ALL "${CMAKE_BINARY_DIR}/corv_test_pch.cc")
  target_link_libraries(corv_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_precompile_headers(corv_test_pch PRIVATE
    <gtest/gtest.h> <atomic> <chrono> <functional> <string> <thread> <vector>)
endif()

# corv_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l1 l2] [COST n])
# One GoogleTest executable on the shared precompiled header, registered with CTest test by test.
# COST (default 0) gives its tests that weight in CTest's order, heaviest first: tests that run
# staged programs for tens of seconds start early instead of leaving the run's end to a few of them
# with cores idle. Every test runs with CORV_ROOT pointing at a fresh scratch root only when it asks
# for one (see tests/testutil); the staged root is never written by unit tests.
function(corv_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM corv_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  # The source and build folders, for tests that run scripts of the tree or programs of the build
  # (corvtest::SourceDir / BuildDir). Compiled in: a test property cannot carry two variables here.
  target_compile_definitions(${name} PRIVATE CORV_TEST_SRC_DIR="${CMAKE_SOURCE_DIR}"
                             CORV_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES LABELS "${labels}" COST ${T_COST}
    DISCOVERY_TIMEOUT 60)
endfunction()

# corv_fuzz(NAME SOURCES a.cc b.cc LIBS x y)
# One libFuzzer target (built with -DCORV_FUZZ=ON by scripts/fuzz.sh, which runs
# every target named *_fuzz from its seeds under src/**/fuzz_corpus/NAME/).
function(corv_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endfunction()
