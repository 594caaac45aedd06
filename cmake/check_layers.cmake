# Fails when a folder includes a header of a folder above it, or when an area
# of host/ links the library of an area above it. Run as a test:
#   cmake -DSOURCE_ROOT=<tree> -P cmake/check_layers.cmake
#
# The layers, lowest first. A folder may include its own headers and those of
# the folders it lists; nothing else of the tree.
#   core/base      the ground: bytes, errors, time, random, files
#   core/codec     the one codec (JSON, base64, UUID, property lists, Unicode)
#   core/protocol  every wire record, fault and limit
#   core/trust, core/media   behaviour over the records, side by side
# Other core folders build on these five and on each other without a cycle,
# never on anything outside core/. platform/ builds on core/ only. host/
# builds on core/, platform/ and the host areas before it in host_areas below.
# tools/ builds on core/, platform/ and host/, each tool on itself only.
# services/ (the programs that run apart from the host, as root) build on
# core/ and platform/ only, each service on itself, and link no host library.
# plugins/ (modules other programs load, as the PAM module) likewise build on
# core/ and platform/ only, each plug-in on itself.
cmake_minimum_required(VERSION 3.25)

set(core_layers base codec protocol trust media)
set(allowed_base core/base)
set(allowed_codec core/base core/codec)
set(allowed_protocol core/base core/codec core/protocol)
set(allowed_trust core/base core/codec core/protocol core/trust)
set(allowed_media core/base core/codec core/protocol core/media)

# The host's areas, lowest first: an area includes and links only the areas
# before it. A folder split into areas of its own (codex/) names each of them
# (codex/rpc) and holds no sources outside them. Each takes its place by what
# it builds on:
#   simulator   simulator windows, digitizer, discovery
#   keychain    small secrets and the TLS identity
#   webrtc      the shared WebRTC settings, early remote candidates
#   video       codecs, video feed and send stream, capture buffers, meters
#   capture     screen capture (of simulator windows too), system audio
#   input       input injection
#   display     the virtual display and saved arrangements
#   terminal    the remote terminal
#   relay       relay transport, sessions, signal, pairing; the interfaces of
#               the file and chat hosts it serves
#   files       file transfer (implements relay's FileTransferHost)
#   clipboard   the clipboard bridge and its file stream (over files)
#   chatrtc     the chat peer channel
#   desktop     the desktop session
#   codex/      the host's side of Codex, in areas of their own, lowest first:
#     rpc       JSON-RPC messages, values and readers, the transport interface,
#               the session, serial writer and line reader, errors
#     shared    what the shim also runs: the shared server's files, its
#               WebSocket client, the real-CLI resolver (no event loop)
#     server    CLI locator, app-server process and its stdio connection,
#               feature probe, shared-server manager, the shared socket's
#               WebSocket connection
#     state     Codex's state on disk, read-only: catalog, rollout tail
#     cli       the per-job client, chat shells, attachments, desktop receipts
#     broker    HostCodexBroker
#   git         the git service
#   chat        the chat host (creates the broker, uses codex and git)
#   lockeduse   the host's side of remote unlock
#   model       the host model (uses every area above)
#   app         the host program
set(host_areas simulator keychain webrtc video capture input display terminal relay files
    clipboard chatrtc desktop codex/rpc codex/shared codex/server codex/state codex/cli codex/broker
    git chat lockeduse model app)

if(NOT SOURCE_ROOT)
  message(FATAL_ERROR "SOURCE_ROOT is not set")
endif()

# The folder an #include "a/b/c.h" belongs to: "a/b" for core, platform, host,
# tools, services and plugins, which are split into areas ("host/a/b" for a
# nested host area as codex/rpc); the first component otherwise.
function(area_of include out)
  string(REGEX MATCH "^(core|platform|host|tools|services|plugins)/[^/]+/" area "${include}")
  if(area)
    string(REGEX REPLACE "/$" "" area "${area}")
    string(REGEX MATCH "^host/[^/]+/[^/]+/" nested "${include}")
    if(nested)
      string(REGEX REPLACE "^host/(.*)/$" "\\1" name "${nested}")
      if(name IN_LIST host_areas)
        set(area host/${name})
      endif()
    endif()
  else()
    string(REGEX MATCH "^[^/]+" area "${include}")
  endif()
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

# The host areas at or below a host area; empty for an undeclared one.
function(host_areas_up_to area out)
  string(REGEX REPLACE "^host/" "" name "${area}")
  set(result "")
  if(name IN_LIST host_areas)
    foreach(lower ${host_areas})
      list(APPEND result host/${lower})
      if(lower STREQUAL name)
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(allowed_for area out)
  string(REGEX MATCH "^[^/]+" top "${area}")
  string(REGEX REPLACE "^core/" "" layer "${area}")
  if(top STREQUAL "core" AND layer IN_LIST core_layers)
    set(${out} ${allowed_${layer}} PARENT_SCOPE)
  elseif(top STREQUAL "core")
    set(${out} "core/*" PARENT_SCOPE)  # the five layers, or another folder (cycles checked below)
  elseif(top STREQUAL "platform")
    set(${out} "core/*" "platform/*" PARENT_SCOPE)
  elseif(top STREQUAL "host")
    host_areas_up_to(${area} lower)
    set(${out} "core/*" "platform/*" ${lower} PARENT_SCOPE)
  elseif(top STREQUAL "tools")
    set(${out} "core/*" "platform/*" "host/*" ${area} PARENT_SCOPE)
  elseif(top STREQUAL "services" OR top STREQUAL "plugins")
    set(${out} "core/*" "platform/*" ${area} PARENT_SCOPE)
  else()
    set(${out} "*" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")

# Every host area has its place in the order. A folder of nested areas
# (codex/) holds only those areas: each folder of it is one, and no source
# lies beside them.
file(GLOB host_dirs LIST_DIRECTORIES true RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/host/*)
foreach(dir ${host_dirs})
  if(IS_DIRECTORY ${SOURCE_ROOT}/${dir})
    string(REGEX REPLACE "^host/" "" name "${dir}")
    set(nested_areas ${host_areas})
    list(FILTER nested_areas INCLUDE REGEX "^${name}/")
    if(name IN_LIST host_areas)
      continue()
    elseif(nested_areas)
      file(GLOB inner LIST_DIRECTORIES true RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${dir}/*)
      foreach(path ${inner})
        string(REGEX REPLACE "^host/" "" inner_name "${path}")
        if(IS_DIRECTORY ${SOURCE_ROOT}/${path} AND NOT inner_name IN_LIST host_areas)
          string(APPEND violations
            "  ${path}: not in the order of host areas (host_areas in cmake/check_layers.cmake)\n")
        elseif(path MATCHES "\\.(h|cpp)$")
          string(APPEND violations "  ${path}: outside the areas of ${dir}\n")
        endif()
      endforeach()
    else()
      string(APPEND violations
        "  ${dir}: not in the order of host areas (host_areas in cmake/check_layers.cmake)\n")
    endif()
  endif()
endforeach()

set(edges "")  # "from>to" between core folders outside the five layers
foreach(top core platform host tools services plugins)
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
      string(REGEX REPLACE "^core/" "" from_layer "${area}")
      string(REGEX REPLACE "^core/" "" to_layer "${target}")
      if(top STREQUAL "core" AND target MATCHES "^core/" AND NOT target STREQUAL area)
        if(NOT from_layer IN_LIST core_layers AND NOT to_layer IN_LIST core_layers)
          list(APPEND edges "${from_layer}>${to_layer}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# The link lists: each host area's CMakeLists.txt (its hx_area_library and any
# target_link_libraries) names only host libraries of areas at or below it
# (hx_host_<area>, a nested area's "/" written "_" as in hx_host_codex_rpc,
# and hx_host_<area>_<part>, as hx_host_app_qt).
file(GLOB_RECURSE host_lists RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/host/*/CMakeLists.txt)
foreach(list_file ${host_lists})
  get_filename_component(folder ${list_file} DIRECTORY)
  area_of("${folder}/" area)
  host_areas_up_to(${area} lower)
  file(READ ${SOURCE_ROOT}/${list_file} text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "hx_host_[A-Za-z0-9_]+" libraries "${text}")
  list(REMOVE_DUPLICATES libraries)
  foreach(library ${libraries})
    string(REGEX REPLACE "^hx_host_" "" name "${library}")
    # The longest declared area the name starts with: app for app_qt,
    # codex/shared for codex_shared.
    set(linked "")
    set(longest 0)
    foreach(candidate ${host_areas})
      string(REPLACE "/" "_" flat "${candidate}")
      string(LENGTH "${flat}" length)
      if((name STREQUAL flat OR name MATCHES "^${flat}_") AND length GREATER longest)
        set(linked host/${candidate})
        set(longest ${length})
      endif()
    endforeach()
    if(linked AND NOT linked IN_LIST lower)
      string(APPEND violations "  ${list_file}: ${area} links ${library} (${linked} is not below it)\n")
    endif()
  endforeach()
endforeach()

# A service or plug-in links no host library: it runs apart from the host.
file(GLOB_RECURSE service_lists RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/services/*/CMakeLists.txt
     ${SOURCE_ROOT}/plugins/*/CMakeLists.txt)
foreach(list_file ${service_lists})
  get_filename_component(folder ${list_file} DIRECTORY)
  area_of("${folder}/" area)
  file(READ ${SOURCE_ROOT}/${list_file} text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "hx_host_[A-Za-z0-9_]+" libraries "${text}")
  list(REMOVE_DUPLICATES libraries)
  foreach(library ${libraries})
    string(APPEND violations "  ${list_file}: ${area} links ${library} (a service or plug-in links no host library)\n")
  endforeach()
endforeach()

# A cycle among the further core folders: follow the edges from each folder and
# fail when the walk comes back to it.
list(REMOVE_DUPLICATES edges)
set(folders "")
foreach(edge ${edges})
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 from)
  list(APPEND folders ${from})
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(start ${folders})
  set(frontier ${start})
  set(seen "")
  while(frontier)
    list(POP_FRONT frontier current)
    foreach(edge ${edges})
      if(edge MATCHES "^${current}>(.*)$")
        set(next ${CMAKE_MATCH_1})
        if(next STREQUAL start)
          string(APPEND violations "  core/${start} and core/${current} include each other in a cycle\n")
        elseif(NOT next IN_LIST seen)
          list(APPEND seen ${next})
          list(APPEND frontier ${next})
        endif()
      endif()
    endforeach()
  endwhile()
endforeach()

if(violations)
  message(FATAL_ERROR "A folder includes or links a folder above it or one that includes it back:\n${violations}")
endif()
message(STATUS "Every include and link keeps to the layers")
