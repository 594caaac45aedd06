# Registers a GoogleTest program's suites with CTest, one test per suite.
# Run after each link of the program (hx_add_test):
#   cmake -DEXE=<program> [-DLAUNCHER=<program run first>] -DOUT=<tests file>
#         [-DEXCLUDE=<gtest filter>] -DTIMEOUT=<s> -DWORKDIR=<folder> -P gtest_suites.cmake
# LAUNCHER (the test guard) runs the program, for the listing and each test.
# A sanitized test program takes a fifth of a second to start, longer than
# most of its cases take to run: with a process per case, the 2,535 cases that
# are not slow took as long on 2 CPUs as the 455 slow ones with their browsers
# and servers. Cases EXCLUDE names (the slow ones, registered one by one
# elsewhere) are neither listed nor run here.
cmake_minimum_required(VERSION 3.25)

set(negative "")
if(EXCLUDE)
  set(negative "-${EXCLUDE}")
endif()
set(command "")
if(LAUNCHER)
  set(command "[==[${LAUNCHER}]==] ")
endif()
execute_process(COMMAND ${LAUNCHER} "${EXE}" --gtest_list_tests "--gtest_filter=*${negative}"
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

get_filename_component(program "${EXE}" NAME)
set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines end in "." (a typed or parameterised suite adds "  # ...");
  # case lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "[^-./:a-zA-Z0-9_]")
      message(FATAL_ERROR "${program}: suite name '${suite}' cannot be passed to a filter")
    endif()
    # The program's name keeps suites of the same name in two programs apart.
    string(APPEND script
      "add_test([==[${program}:${suite}]==] ${command}[==[${EXE}]==] [==[--gtest_filter=${suite}.*${negative}]==])\n"
      "set_tests_properties([==[${program}:${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
