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
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300
    ENVIRONMENT "ORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_DISPLAY)
    set_tests_properties(${T_NAME} PROPERTIES LABELS display)
  endif()
endfunction()
