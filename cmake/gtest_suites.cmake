# Read by ctest (a test include file): one test per GoogleTest suite of a
# test program, run as `program --gtest_filter=Suite.*`. The cases of a suite
# share one process, so a sanitized run starts a few hundred programs rather
# than one per case; the suites still run side by side. Expects
# SUITES_PROGRAM, SUITES_DIR (their working folder) and SUITES_RUNNER.
if(NOT EXISTS "${SUITES_PROGRAM}")
  add_test(kovra_tests_NOT_BUILT "${SUITES_PROGRAM}")
  return()
endif()
execute_process(COMMAND "${SUITES_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${SUITES_DIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed
                TIMEOUT 120)
if(NOT listed EQUAL 0)
  message(WARNING "${SUITES_PROGRAM} --gtest_list_tests: ${listed}\n${listing_errors}")
  add_test(kovra_tests_NOT_LISTED "${SUITES_PROGRAM}" --gtest_list_tests)
  return()
endif()
# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.",
# maybe followed by a comment); case lines are indented.
string(REGEX MATCHALL "\n[A-Za-z0-9_/]+\\." suites "\n${listing}")
foreach(suite IN LISTS suites)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${suite}")
  add_test("${suite}" sh "${SUITES_RUNNER}" "${SUITES_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${SUITES_DIR}" SKIP_RETURN_CODE 77)
endforeach()
