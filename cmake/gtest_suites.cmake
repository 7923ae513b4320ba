# Run after a test executable links: lists its GoogleTest suites and
# writes a ctest file with one entry per suite, which runs that suite's
# tests in one process. A sanitized test process costs about half a CPU
# second to start and end whatever it runs, so one process per test spent
# more CPU on that than on the tests themselves.
#   cmake -D EXE=<executable> -D OUT=<file> -D LABELS=<label> -D TIMEOUT=<s> -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}): ${errors}")
endif()
# Parameter texts after "#" may hold list separators and brackets; only
# the suite lines (the unindented ones) matter.
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
