# Precompiled header shared by every test and test library: GoogleTest and
# Asio, which nearly every test includes and which were most of what a test
# file took to parse. Flags must match the tests' exactly for the reuse to
# happen (-Winvalid-pch, with -Werror, makes a mismatch a build error).
add_library(dz_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/test_support/pch_anchor.cc)
target_link_libraries(dz_test_pch PUBLIC dz_asio GTest::gtest GTest::gmock dz_flags)
target_precompile_headers(dz_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# dz_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest binary per call, run by CTest as one test.
function(dz_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  add_executable(${name} ${T_SOURCES})
  # dz_asio for the shared precompiled header's flags, which every test
  # must have (even one that uses no Asio).
  target_link_libraries(${name} PRIVATE ${T_LIBS} dz_test_support GTest::gtest_main GTest::gmock dz_asio dz_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM dz_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "DZ_BIN_DIR=${PROJECT_BINARY_DIR}/bin;DZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
