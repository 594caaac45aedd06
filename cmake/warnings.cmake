add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# The compiler hands its assembly to the assembler through a pipe: a batch of
# sanitized files is most of a gigabyte of assembly, and a parallel build
# would otherwise keep one such file per job in /tmp (left there when a build
# is stopped).
add_compile_options(-pipe)
if(HX_WERROR)
  add_compile_options(-Werror)
endif()
# Batched (unity) builds, as CI compiles: each batch includes several .cpp
# files, so GCC takes their file-local types for a header's and warns that a
# class "uses the anonymous namespace" (coroutine frames of lambdas included).
# Nothing is shared across files there; file-local names must still differ
# within one target.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
if(HX_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HX_SANITIZE)
  # GCC leaves float-cast-overflow out of "undefined"; a peer's number cast to an
  # integer out of range is exactly the fault these builds must catch.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized test program is hundreds of megabytes, most of it relative
  # relocations and debug strings: packed and compressed they take half.
  add_link_options(LINKER:-z,pack-relative-relocs)
  # g++ spends about a tenth of a sanitized compile collecting its own garbage;
  # a heap of 512 MB before the first collection saves 4 % of the CPU time for
  # a tenth more memory at most.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
  endif()
endif()
# Every program keeps its debug information compressed: the release build's
# test programs, with full debug information each, took 13 GB without.
add_link_options(LINKER:--compress-debug-sections=zlib)

# hx_add_test(NAME SOURCES... [LIBS ...] [SLOW | SLOW_TESTS <gtest filter>]
#             [RESOURCE_LOCK <name>]):
# one GoogleTest executable. Its slow cases are registered with CTest one by
# one, its other cases one suite at a time (hx_add_test_suites).
# Integration tests that start real browsers, the real Codex, login shells or
# Xvfb are labelled "slow" so that `ctest -LE slow` runs the rest alone: SLOW
# labels every case of the program, SLOW_TESTS the cases a gtest filter names
# ("HostMode.*:Launcher.Start*"). Slow cases are started first, beside the
# fast ones, so they run in parallel with each other and with the rest; they
# must not depend on each other's state. ALONE <gtest filter> names cases that
# are not slow but each need a process of their own (one CTest test each).
# RESOURCE_LOCK keeps the slow cases from running at the same time as any
# other test holding the same lock (those that each need gigabytes of disk).
function(hx_add_test name)
  cmake_parse_arguments(ARG "SLOW" "SLOW_TESTS;ALONE;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    HX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
    HX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  hx_use_pch(${name} test)
  set(discovery DISCOVERY_TIMEOUT 60)
  set(slow PROPERTIES TIMEOUT 300 LABELS slow COST 1000)
  if(ARG_RESOURCE_LOCK)
    list(APPEND slow RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_SLOW)
    gtest_discover_tests(${name} ${discovery} ${slow})
  else()
    set(apart ${ARG_SLOW_TESTS} ${ARG_ALONE})
    list(JOIN apart ":" apart)
    hx_add_test_suites(${name} EXCLUDE "${apart}")
    if(ARG_SLOW_TESTS)
      gtest_discover_tests(${name} ${discovery} TEST_FILTER "${ARG_SLOW_TESTS}" ${slow})
    endif()
    if(ARG_ALONE)
      gtest_discover_tests(${name} ${discovery} TEST_FILTER "${ARG_ALONE}" PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# One static library per area folder: <top>/<area>/*.cpp -> hx_<top>_<area>.
#   hx_area_library(hx_host_relay PUBLIC hx_platform_net ... PRIVATE ...)
# The graph of these targets is the architecture: a folder states here which
# lower folders it builds on.
function(hx_area_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
