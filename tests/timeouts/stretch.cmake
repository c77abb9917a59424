# Read by ctest as a run starts: ORV_TEST_TIMEOUTS holds name=seconds as on an idle machine,
# ORV_FACTOR_COMMAND prints the machine's factor (ORV_E2E_SLOW when set). The factor is put in
# the run's environment, so every test of the run, and every wait of the end-to-end ones, uses
# the same one.
set(factor 1)
if(ORV_FACTOR_COMMAND)
  execute_process(COMMAND ${ORV_FACTOR_COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9]+(\\.[0-9]+)?$")
    set(factor ${out})
  else()
    message(WARNING "the machine's factor could not be found (${err}); time-outs stay as written")
  endif()
endif()
set(ENV{ORV_E2E_SLOW} ${factor})
# Hundredths, as ctest's arithmetic is on whole numbers.
string(REGEX MATCH "^([0-9]+)(\\.([0-9]?)([0-9]?))?" _ "${factor}")
set(whole ${CMAKE_MATCH_1})
set(tenths 0${CMAKE_MATCH_3})
set(hundredths 0${CMAKE_MATCH_4})
math(EXPR per100 "${whole} * 100 + ${tenths} * 10 + ${hundredths}")
foreach(entry IN LISTS ORV_TEST_TIMEOUTS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  math(EXPR stretched "(${seconds} * ${per100} + 99) / 100")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${stretched})
endforeach()
message(STATUS "Time-outs and end-to-end waits stretched by ${factor} (ORV_E2E_SLOW)")
