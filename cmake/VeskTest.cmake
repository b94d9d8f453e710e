# vesk_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS slow] [RESOURCE_LOCK name]
#               [PRIVATE_NET] [SERIAL])
# One GoogleTest executable; every test case becomes a CTest test. Tests that name the same
# RESOURCE_LOCK never run at the same time (programs that bind the same fixed port on the
# machine's loopback). A PRIVATE_NET test program runs in a network namespace of its own with
# only loopback up (tools/testkit/private_net, which lists its cases without one), labelled
# netns; where none can be made its cases are skipped (the launcher's status 77), or fail
# when VESK_REQUIRE_NETNS=1. A SERIAL test runs with no other test beside it (a network of whole programs whose
# waits a busy machine would stretch).
function(vesk_add_test name)
  if(NOT VESK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL;PRIVATE_NET" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(VESK_TSAN)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/tsan_suppressions.cpp)
  endif()
  vesk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_PRIVATE_NET)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/testkit/private_net)
    list(APPEND T_LABELS netns)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # One variable per property: a list value would be split apart on its way
  # through test discovery.
  set(props TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "VESK_BIN_DIR=set:${VESK_BIN_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_PRIVATE_NET)
    list(APPEND props SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

include(VeskE2E)
