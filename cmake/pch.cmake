# Precompiled headers, shared between targets.
#
#   hx_use_pch(<target> <set>)
#
# Each set of heavy headers is precompiled once per build, in a target of its
# own (hx_pch_<set>), and every target that asks for the set reuses that one
# precompiled header (REUSE_FROM) instead of building its own. Sets:
#   json   nlohmann/json and the standard headers records use
#   test   json + GoogleTest, for test programs
# A new set (Boost.Asio/Beast, GStreamer, Qt) is one more hx_pch_headers_<set>
# list below, added once a measurement shows it pays.
#
# Whether it pays depends on the compiler. Measured here (ASan + UBSan debug
# builds): g++ 12 spends the time of a file that uses the JSON codec in
# template instantiation and code generation, not in parsing, and reading a
# 100-150 MB .gch back costs more than it saves (12 test files: 241 s of CPU
# without, 251 s with); clang loads its 20 MB precompiled header lazily and
# gains 15-40 % per file. HX_PCH therefore defaults to on with clang only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(hx_pch_default ON)
else()
  set(hx_pch_default OFF)
endif()
option(HX_PCH "Build with the shared precompiled headers" ${hx_pch_default})

set(hx_pch_headers_json <nlohmann/json.hpp> <algorithm> <cstdint> <functional> <map> <optional>
    <string> <string_view> <variant> <vector>)
set(hx_pch_libs_json nlohmann_json::nlohmann_json)
set(hx_pch_headers_test ${hx_pch_headers_json} <gtest/gtest.h>)
set(hx_pch_libs_test ${hx_pch_libs_json} GTest::gtest)

function(hx_use_pch target set)
  if(NOT DEFINED hx_pch_headers_${set})
    message(FATAL_ERROR "hx_use_pch: no precompiled header set '${set}'")
  endif()
  if(NOT HX_PCH)
    return()
  endif()
  set(owner hx_pch_${set})
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Compiled only for its precompiled header.\n")
    add_library(${owner} OBJECT ${source})
    target_link_libraries(${owner} PRIVATE ${hx_pch_libs_${set}})
    target_precompile_headers(${owner} PRIVATE ${hx_pch_headers_${set}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
