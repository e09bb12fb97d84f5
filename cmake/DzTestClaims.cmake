# Run by CTest (dz_check_program_claims): fails when PROGRAM holds a test
# that FILTER, the union of its tests' filters, does not select.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=-${FILTER}"
  OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listed}")
endif()
# Suites start their lines; their tests are indented.
string(REGEX MATCHALL "\n  [^\n]+" unclaimed "\n${listed}")
if(unclaimed)
  message(FATAL_ERROR "${PROGRAM} holds tests that no test's filter runs:\n${listed}")
endif()
