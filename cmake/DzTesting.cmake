# Precompiled header shared by every test and test library: GoogleTest and
# Asio, which nearly every test includes and which were most of what a test
# file took to parse. Flags must match the tests' exactly for the reuse to
# happen (-Winvalid-pch, with -Werror, makes a mismatch a build error).
add_library(dz_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/test_support/pch_anchor.cc)
target_link_libraries(dz_test_pch PUBLIC dz_asio GTest::gtest GTest::gmock dz_flags)
target_precompile_headers(dz_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# The tests that take longest (seconds, a sanitizer build on a busy 2-core
# machine; most of them wait on the product's own timers). CTest starts the
# costliest first, but learns a test's time only from an earlier run in the
# same build folder: a fresh clone (CI) has none, and a long test started
# last leaves the other cores idle while it runs. Only tests of several
# seconds need a line; the rest run in any order.
set(DZ_TEST_COSTS
  e2ee_api_self_test_e2e 54
  e2ee_api_self_test_e2e_held 41  # each switch's operation held 1.5 s in turn
  e2ee_admission_fuzz 20      # 300 whole peer sessions past the corpus, each settling before every frame
  serve_startup_test 54
  serve_shutdown_e2e_test 33  # eight daemons stopped, each after the 2 s drain of a request in flight
  bridge_program_test 36
  api_terminal_test 27        # the live stream's 15 s keep-alive
  attachments_test 26
  phone_bounds_e2e_test 24    # the 12 s handshake deadline
  daemon_cli_test 23
  relay_phone_e2e_test 23
  task_probes_e2e 18
  relay_link_fuzz 17
  probe_session_test 16
  app_server_test 16
  phone_session_e2e_test 15
  api_terminal_bridge_test 15
  api_service_fuzz 14         # 3,000 requests, each on fresh stores
  e2ee_desktop_fuzz 14
  api_handlers_test 13
  relay_idle_test 13
  phone_attachment_e2e_test 11
  api_e2ee_fairness_test 11
  phone_history_e2e_test 11
  live_supervisor_test 5
  wsl_bridge_client_test 5)

# Gives test `name` its cost from DZ_TEST_COSTS, when it has one there.
function(dz_set_test_cost name)
  list(FIND DZ_TEST_COSTS ${name} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET DZ_TEST_COSTS ${at} cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

# A test program or library of several files compiles them as one: their
# files share most of what they instantiate (Asio's coroutine machinery, the
# test worlds, std::string, which C++20 no longer takes from the library), and
# compiling it once per batch rather than once per file took a third to two
# fifths off those programs' compile time.
function(dz_test_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# What every test program links and how it compiles.
function(dz_test_program_setup target)
  dz_test_unity(${target})
  # dz_asio for the shared precompiled header's flags, which every test
  # must have (even one that uses no Asio).
  target_link_libraries(${target} PRIVATE dz_test_support dz_test_tasks GTest::gtest_main GTest::gmock dz_asio dz_flags)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${target} REUSE_FROM dz_test_pch)
  if(NOT DZ_TEST_DEBUG_INFO)
    # The product's code keeps its line tables (a sanitizer's report names
    # the product's lines); a test file's own frames are named by function.
    # Test files are over half of the test build, and their debug
    # information some 8 % of each one's compile and more of its link: on a
    # busy 2-core machine the whole of scripts/test ran past 20 minutes.
    # GCC takes a header precompiled with -g into a compile with none.
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# The GoogleTest filter that selects the suites `sources` define (plain,
# fixture, parameterised and typed), in `out`; the suites themselves in
# `out_suites`.
function(dz_suites_of out out_suites)
  set(suites)
  foreach(src ${ARGN})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*[A-Za-z0-9_]+")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*([A-Za-z0-9_]+).*" "\\3" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    # A suite added to the file changes the filter.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(patterns)
  foreach(suite ${suites})
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
  set(${out_suites} "${suites}" PARENT_SCOPE)
endfunction()

# A program shared by several tests gets, once the folder's tests are all
# added, a CTest entry that fails when the program holds a test no entry's
# filter selects (a suite the filters missed would otherwise never run), or
# when an entry's filter selects none (GoogleTest passes a run of no tests).
function(dz_check_program_claims program)
  get_property(filters TARGET ${program} PROPERTY DZ_TEST_FILTERS)
  list(JOIN filters "|" each)
  add_test(NAME ${program}_claims COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DFILTERS=${each}"
    -P ${PROJECT_SOURCE_DIR}/cmake/DzTestClaims.cmake)
  set_tests_properties(${program}_claims PROPERTIES TIMEOUT 60)
endfunction()

# dz_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#             [SPLIT <suffix> <gtest filter>] [PROGRAM <program>])
# One GoogleTest binary per call, run by CTest as one test. SPLIT runs the
# tests that match the filter as a second CTest entry, <name>_<suffix>, and
# leaves them out of the first, so that a binary whose tests spend most of
# their time waiting runs beside the rest rather than after it.
#
# PROGRAM puts the test's files into <program>, one binary for several tests
# of a folder, and CTest runs the test as <program> limited to the suites
# its files define (each suite belongs to one test of the program). The
# folder's tests then compile in a few batches rather than a file each:
# nearly every test file instantiates the same Asio coroutine machinery,
# test worlds and std::string (which C++20 code no longer takes from the
# library), and on a 2-core machine the test programs' own files were over
# half of scripts/test's time. Not with SPLIT, nor for a test whose files
# change the whole process (a replaced operator new serves every test of
# its program).
function(dz_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROGRAM" "SOURCES;LIBS;LABELS;SPLIT" ${ARGN})
  # While several people work in one tree a test may name a file that is not
  # written yet; outside strict mode (scripts/test turns it on) such a test is
  # left out with a message instead of breaking everyone's configure.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      if(DZ_STRICT_TESTS)
        message(FATAL_ERROR "test ${name}: source ${src} is missing")
      endif()
      message(STATUS "skipping test ${name}: source ${src} is missing")
      return()
    endif()
  endforeach()
  set(entries ${name})
  if(T_PROGRAM)
    if(T_SPLIT)
      message(FATAL_ERROR "test ${name}: SPLIT and PROGRAM do not go together")
    endif()
    if(NOT TARGET ${T_PROGRAM})
      add_executable(${T_PROGRAM})
      dz_test_program_setup(${T_PROGRAM})
      # Batches of a few files: one batch per program would make a few long
      # compiles that the build's other jobs cannot share the cores with.
      set_target_properties(${T_PROGRAM} PROPERTIES UNITY_BUILD_BATCH_SIZE 4)
      # (A deferred call reads its arguments when it runs: the name is put
      # in as text.)
      cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL dz_check_program_claims [[${T_PROGRAM}]])")
    endif()
    target_sources(${T_PROGRAM} PRIVATE ${T_SOURCES})
    target_link_libraries(${T_PROGRAM} PRIVATE ${T_LIBS})
    dz_suites_of(filter suites ${T_SOURCES})
    if(NOT suites)
      message(FATAL_ERROR "test ${name}: its files define no test suite")
    endif()
    get_property(claimed TARGET ${T_PROGRAM} PROPERTY DZ_TEST_SUITES)
    foreach(suite ${suites})
      if(suite IN_LIST claimed)
        message(FATAL_ERROR "test ${name}: suite ${suite} is already another test's in ${T_PROGRAM}")
      endif()
    endforeach()
    set_property(TARGET ${T_PROGRAM} APPEND PROPERTY DZ_TEST_SUITES ${suites})
    set_property(TARGET ${T_PROGRAM} APPEND PROPERTY DZ_TEST_FILTERS ${filter})
    add_test(NAME ${name} COMMAND ${T_PROGRAM} --gtest_filter=${filter})
  else()
    add_executable(${name} ${T_SOURCES})
    dz_test_program_setup(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    if(T_SPLIT)
      list(GET T_SPLIT 0 suffix)
      list(GET T_SPLIT 1 filter)
      add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${filter})
      add_test(NAME ${name}_${suffix} COMMAND ${name} --gtest_filter=${filter})
      list(APPEND entries ${name}_${suffix})
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  foreach(entry ${entries})
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "DZ_BIN_DIR=${PROJECT_BINARY_DIR}/bin;DZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(T_LABELS)
      set_tests_properties(${entry} PROPERTIES LABELS "${T_LABELS}")
    endif()
    dz_set_test_cost(${entry})
  endforeach()
endfunction()
