# hx_add_test_suites(TARGET [EXCLUDE <gtest filter>]): each suite of a test
# program as one CTest test named <program>:<suite>, its cases run in one
# process (cmake/gtest_suites.cmake), the cases EXCLUDE names left out. The
# suites are listed after each link, as gtest_discover_tests lists cases.
# The cases of a suite share a process: none may count on one of its own.
function(hx_add_test_suites target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  # The program's emulator, as for gtest_discover_tests: the test guard.
  get_property(launcher TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${base}_tests.cmake
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> "-DLAUNCHER=${launcher}" -DOUT=${base}_tests.cmake
            "-DEXCLUDE=${ARG_EXCLUDE}" -DTIMEOUT=300 -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${base}_tests.cmake\")\n"
    "  include(\"${base}_tests.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
