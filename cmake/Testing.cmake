# End-to-end tests listen on fixed ports (the test site's 3100). Where the system lets a test
# have a network of its own, each one gets one and they run side by side; elsewhere they take
# turns on the port.
if(MIRTEL_TESTS AND NOT DEFINED MIRTEL_E2E_OWN_NETWORK)
  execute_process(COMMAND unshare -n sh -c "ip link set lo up"
    RESULT_VARIABLE own_network OUTPUT_QUIET ERROR_QUIET)
  if(own_network EQUAL 0)
    set(MIRTEL_E2E_OWN_NETWORK ON CACHE BOOL "Each end-to-end test runs in a network of its own")
  else()
    set(MIRTEL_E2E_OWN_NETWORK OFF CACHE BOOL "Each end-to-end test runs in a network of its own")
  endif()
  message(STATUS "End-to-end tests in networks of their own: ${MIRTEL_E2E_OWN_NETWORK}")
endif()

# mirtel_add_test(NAME SOURCES a.cc b.cc [LIBS x y] [LABELS unit|e2e] [TIMEOUT s] [SHARDS n])
# Unit tests run directly; tests labelled e2e run under Xvfb with their own session bus. With
# SHARDS, the program's cases are split into n tests that can run side by side, NAME_1 to
# NAME_n. The global property mirtel_tests_of_NAME lists the tests made.
function(mirtel_add_test name)
  if(NOT MIRTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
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
  set(env "MIRTEL_BUILD_DIR=${CMAKE_BINARY_DIR};MIRTEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(MIRTEL_SANITIZE)
    # Leaks that are the system libraries' own; the application started by a test inherits it.
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  set(tests)
  foreach(shard RANGE 1 ${T_SHARDS})
    set(test ${name})
    set(test_env ${env})
    if(T_SHARDS GREATER 1)
      set(test ${name}_${shard})
      math(EXPR index "${shard} - 1")
      list(APPEND test_env "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${index}")
    endif()
    if("e2e" IN_LIST T_LABELS)
      # Each display number tried first is its own, so that tests starting at once do not
      # reach for the same one.
      get_property(display GLOBAL PROPERTY mirtel_next_display)
      if(NOT display)
        set(display 100)
      endif()
      math(EXPR next "${display} + 10")
      set_property(GLOBAL PROPERTY mirtel_next_display ${next})
      set(command xvfb-run -a -n ${display} -s "-screen 0 1600x1000x24" dbus-run-session --
        $<TARGET_FILE:${name}>)
      if(MIRTEL_E2E_OWN_NETWORK)
        set(command unshare -n sh -c "ip link set lo up && exec \"$@\"" sh ${command})
      endif()
      add_test(NAME ${test} COMMAND ${command})
    else()
      add_test(NAME ${test} COMMAND ${name})
    endif()
    set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${test_env}")
    list(APPEND tests ${test})
  endforeach()
  set_property(GLOBAL PROPERTY mirtel_tests_of_${name} ${tests})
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
