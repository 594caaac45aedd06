# Fails when a folder includes a header of a folder above it. Run as a test:
#   cmake -DSOURCE_ROOT=<tree> -P cmake/check_layers.cmake
#
# The layers, lowest first. A folder may include its own headers and those of
# the folders it lists; nothing else of the tree.
#   core/base      the ground: bytes, errors, time, random, files
#   core/codec     the one codec (JSON, base64, UUID, property lists, Unicode)
#   core/protocol  every wire record, fault and limit
#   core/trust, core/media   behaviour over the records, side by side
# Other core folders build on any of these five and never on each other or
# on anything outside core/. platform/ builds on core/; a program in tools/ on
# core/, platform/ and itself; host/ on all of these.
cmake_minimum_required(VERSION 3.25)

set(core_layers base codec protocol trust media)
set(allowed_base core/base)
set(allowed_codec core/base core/codec)
set(allowed_protocol core/base core/codec core/protocol)
set(allowed_trust core/base core/codec core/protocol core/trust)
set(allowed_media core/base core/codec core/protocol core/media)

if(NOT SOURCE_ROOT)
  message(FATAL_ERROR "SOURCE_ROOT is not set")
endif()

# The folder an #include "a/b/c.h" belongs to: "a/b" for core, platform, host
# and tools, which are split into areas; the first component otherwise.
function(area_of include out)
  string(REGEX MATCH "^(core|platform|host|tools)/[^/]+/" area "${include}")
  if(area)
    string(REGEX REPLACE "/$" "" area "${area}")
  else()
    string(REGEX MATCH "^[^/]+" area "${include}")
  endif()
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

function(allowed_for area out)
  string(REGEX MATCH "^[^/]+" top "${area}")
  string(REGEX REPLACE "^core/" "" layer "${area}")
  if(top STREQUAL "core" AND layer IN_LIST core_layers)
    set(${out} ${allowed_${layer}} PARENT_SCOPE)
  elseif(top STREQUAL "core")
    set(list ${area})
    foreach(lower ${core_layers})
      list(APPEND list core/${lower})
    endforeach()
    set(${out} ${list} PARENT_SCOPE)
  elseif(top STREQUAL "platform")
    set(${out} "core/*" "platform/*" PARENT_SCOPE)
  elseif(top STREQUAL "tools")
    set(${out} "core/*" "platform/*" ${area} PARENT_SCOPE)
  else()
    set(${out} "*" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
foreach(top core platform tools)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT}
       ${SOURCE_ROOT}/${top}/*.h ${SOURCE_ROOT}/${top}/*.cpp)
  foreach(file ${files})
    get_filename_component(folder ${file} DIRECTORY)
    area_of("${folder}/" area)
    allowed_for(${area} allowed)
    file(STRINGS ${SOURCE_ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      # Headers of the tree are written from its root; others are not ours.
      string(REGEX MATCH "^(core|platform|host|tools|services|plugins|tests)/" ours "${header}")
      if(NOT ours)
        continue()
      endif()
      area_of("${header}" target)
      set(ok FALSE)
      foreach(pattern ${allowed})
        if(pattern STREQUAL "*" OR target STREQUAL pattern)
          set(ok TRUE)
        elseif(pattern MATCHES "/\\*$")
          string(REGEX REPLACE "\\*$" "" prefix "${pattern}")
          string(FIND "${target}/" "${prefix}" at)
          if(at EQUAL 0)
            set(ok TRUE)
          endif()
        endif()
      endforeach()
      if(NOT ok)
        string(APPEND violations "  ${file}: ${area} includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A folder includes a folder above it:\n${violations}")
endif()
message(STATUS "Every include keeps to the layers")
