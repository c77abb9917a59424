# orv_test_timeout(name seconds)
# The test's time-out on an idle machine. The run stretches it by the machine's factor
# (tests/timeouts), as the end-to-end waits are.
function(orv_test_timeout name seconds)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
  set_property(GLOBAL APPEND PROPERTY ORV_TEST_TIMEOUTS "${name}=${seconds}")
endfunction()

# orv_add_test(NAME name SOURCES ... LIBS ... [DISPLAY])
# A GoogleTest executable registered with CTest. DISPLAY marks tests that open windows: they
# carry the "display" label and run only when a display is there (the test script gives them Xvfb).
function(orv_add_test)
  cmake_parse_arguments(T "DISPLAY" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  orv_test_timeout(${T_NAME} 300)
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "ORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_DISPLAY)
    set_tests_properties(${T_NAME} PROPERTIES LABELS display)
  endif()
endfunction()
