# Run after a test program that several CTest entries share is linked: every suite it holds
# must be one an entry runs, or its tests would never run.
#   cmake -DPROGRAM=path -DSUITES="a;b" -P check_test_suites.cmake
cmake_minimum_required(VERSION 3.25)
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${failed}")
endif()
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_/]+\\." heads "${listing}")
foreach(head IN LISTS heads)
  # "Suite.", "Prefix/Suite." for instantiated parameterised suites.
  string(REGEX REPLACE "^\n?([A-Za-z0-9_]+/)?([A-Za-z0-9_]+)\\.$" "\\2" suite "${head}")
  if(NOT suite IN_LIST SUITES)
    message(FATAL_ERROR "${PROGRAM}: suite ${suite} belongs to no test entry; "
                        "declare it with a TEST, TEST_F or TEST_P at the start of a line")
  endif()
endforeach()
