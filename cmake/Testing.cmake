# mirtel_add_test(NAME SOURCES a.cc b.cc [LIBS x y] [LABELS unit|e2e] [TIMEOUT s])
# Unit tests run directly; tests labelled e2e run under Xvfb with their own session bus.
function(mirtel_add_test name)
  if(NOT MIRTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} mirtel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(MIRTEL_SANITIZE OR MIRTEL_SANITIZE_THREAD)
    # The sanitizers make the heavy loops many times slower (poisoning every large buffer freed
    # costs the most); they run whole, given the time.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 10")
    # For the few checks that a sanitizer's own memory handling rules out.
    target_compile_definitions(${name} PRIVATE MIRTEL_SANITIZED=1)
  endif()
  if("e2e" IN_LIST T_LABELS)
    add_test(NAME ${name}
      COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(env "MIRTEL_BUILD_DIR=${CMAKE_BINARY_DIR};MIRTEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(MIRTEL_SANITIZE)
    # Leaks that are the system libraries' own; the application started by a test inherits it.
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# mirtel_add_node_test(NAME HARNESS file.js SOURCES a.cc [LIBS x y]): a unit test that runs the
# node harness file.js of the calling folder (tests/node_harness.h); it sees node's path as
# MIRTEL_NODE and the harness's as MIRTEL_NODE_HARNESS.
function(mirtel_add_node_test name)
  cmake_parse_arguments(T "" "HARNESS" "" ${ARGN})
  find_program(MIRTEL_NODE node)
  mirtel_add_test(${name} ${T_UNPARSED_ARGUMENTS})
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      MIRTEL_NODE="${MIRTEL_NODE}"
      MIRTEL_NODE_HARNESS="${CMAKE_CURRENT_SOURCE_DIR}/${T_HARNESS}")
  endif()
endfunction()
