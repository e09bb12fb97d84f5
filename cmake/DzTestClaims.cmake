# Run by CTest (dz_check_program_claims) for a program several tests share:
# fails when PROGRAM holds a test that none of FILTERS (the tests' filters,
# separated by |) selects, or when one of them selects no test.

# The tests `filter` selects, one per line (suites start their lines, their
# tests are indented), in `out`.
function(listed out filter)
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=${filter}"
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${text}")
  endif()
  string(REGEX MATCHALL "\n  [^\n]+" tests "\n${text}")
  set(${out} "${tests}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" filters "${FILTERS}")
list(JOIN filters ":" all)
listed(unclaimed "-${all}")
if(unclaimed)
  message(FATAL_ERROR "${PROGRAM} holds tests that no test's filter runs:${unclaimed}")
endif()
foreach(filter ${filters})
  listed(selected "${filter}")
  if(NOT selected)
    message(FATAL_ERROR "${PROGRAM}: the filter ${filter} selects no test")
  endif()
endforeach()
