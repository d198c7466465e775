# corv_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l1 l2])
# One GoogleTest executable, registered with CTest test by test. Every test runs
# with CORV_ROOT pointing at a fresh scratch root only when it asks for one
# (see tests/testutil); the staged root is never written by unit tests.
function(corv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES LABELS "${labels}" ENVIRONMENT "CORV_TEST_SRC=${CMAKE_SOURCE_DIR};CORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
