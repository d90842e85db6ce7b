# Shared build settings for our own targets.

# Every immediate subdirectory of DIR that has a CMakeLists.txt, in name order.
# Libraries and test folders are picked up without editing a shared list.
function(remote_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

set(REMOTE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A source compiled inside a unity file counts as a header to GCC, so every private type of an
  # anonymous namespace used by a class it defines would be reported; the risk the warning
  # guards against (one class seen differently by two translation units) cannot arise there.
  list(APPEND REMOTE_WARNINGS -Wno-subobject-linkage)
endif()

if(REMOTE_SANITIZE)
  # Instrumentation defeats GCC's flow analysis: its uninitialised-use warnings then fire
  # inside the standard library. The release build keeps the warning.
  add_compile_options(-fsanitize=${REMOTE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${REMOTE_SANITIZE})
endif()
if(REMOTE_FUZZ)
  # Undefined behaviour must stop the run like a crash, or the fuzzer never keeps the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Applies our warning set to a target of ours (never to third-party code).
function(remote_target_defaults target)
  target_compile_options(${target} PRIVATE ${REMOTE_WARNINGS})
endfunction()

# remote_library(NAME SOURCES ... [DEPS ...])
# A library whose public headers live under include/ next to its CMakeLists.txt.
function(remote_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    remote_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# remote_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT seconds] [PROGRAM program])
# One GoogleTest entry registered with CTest. Labels: unit, integration, gui, threads.
# Without PROGRAM the entry is a program of its own named NAME. With PROGRAM its sources join
# that program, shared by the entries of one folder that link alike, and the entry runs only its
# own test suites in a process of its own: the shared headers are compiled once for all of them.
# A program's entries name their suites apart; the suites are read from the TEST macros.
function(remote_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(program ${name})
  set(filter "")
  if(ARG_PROGRAM)
    set(program ${ARG_PROGRAM})
    remote_test_suites(suites ${ARG_SOURCES})
    if(NOT suites)
      message(FATAL_ERROR "remote_test(${name}): no TEST in ${ARG_SOURCES}")
    endif()
    if(TARGET ${program})
      get_property(taken TARGET ${program} PROPERTY REMOTE_TEST_SUITES)
    endif()
    foreach(suite IN LISTS suites)
      if(suite IN_LIST taken)
        message(FATAL_ERROR "remote_test(${name}): suite ${suite} is also another entry's in ${program}")
      endif()
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN patterns ":" joined)
    set(filter "--gtest_filter=${joined}")
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gtest_main)
    remote_target_defaults(${program})
    if(ARG_PROGRAM)
      add_custom_command(TARGET ${program} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}>
                "-DSUITES=$<TARGET_PROPERTY:${program},REMOTE_TEST_SUITES>"
                -P "${PROJECT_SOURCE_DIR}/cmake/check_test_suites.cmake"
        VERBATIM)
    endif()
  endif()
  if(ARG_PROGRAM)
    set_property(TARGET ${program} APPEND PROPERTY REMOTE_TEST_SUITES ${suites})
  endif()
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY REMOTE_THREADED_TEST_PROGRAMS ${program})
  endif()
  add_test(NAME ${name} COMMAND ${program} --gtest_brief=1 ${filter})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "REMOTE_SOURCE_DIR=${PROJECT_SOURCE_DIR};REMOTE_BINARY_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
endfunction()

# The test suites the TEST, TEST_F and TEST_P macros of SOURCES define.
function(remote_test_suites out)
  set(suites "")
  foreach(source IN LISTS ARGN)
    # Only the macro and the suite are matched: whole lines could hold brackets, which would
    # change how CMake splits a list of them.
    file(READ "${source}" text)
    # A suite added later is read again at the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    string(REGEX MATCHALL "\n(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]+," heads "\n${text}")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^\n[A-Z_]+\\(([A-Za-z0-9_]+),$" "\\1" suite "${head}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# `threaded_tests`: every program a test labelled "threads" runs, with what those tests start
# (the ThreadSanitizer pass builds only these). Called once every test is declared.
function(remote_threaded_tests_target)
  get_property(programs GLOBAL PROPERTY REMOTE_THREADED_TEST_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  add_custom_target(threaded_tests)
  if(programs)
    add_dependencies(threaded_tests ${programs})
  endif()
endfunction()

# remote_app_library(NAME SOURCES ... [DEPS ...])
# A library of the application under apps/remote/src/<subsystem>; its headers are
# included as "<subsystem>/<file>.h".
set(REMOTE_APP_SOURCE_DIR "${PROJECT_SOURCE_DIR}/apps/remote/src")
function(remote_app_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${REMOTE_APP_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  remote_target_defaults(${name})
endfunction()

# remote_benchmark(NAME SOURCES ... DEPS ...)
# A Google Benchmark program, run by `make bench`. Name it bench_<area>.
function(remote_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  remote_target_defaults(${name})
endfunction()

# remote_fuzzer(NAME SOURCES ... DEPS ... [CORPUS dir])
# A libFuzzer harness (clang, REMOTE_FUZZ=ON only), run by `make fuzz` over its corpus.
function(remote_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  remote_target_defaults(${name})
  if(ARG_CORPUS)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzzers-${name}.txt"
         CONTENT "$<TARGET_FILE:${name}> ${ARG_CORPUS}\n")
  endif()
endfunction()
