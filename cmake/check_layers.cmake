# Fails when a folder includes a header of a folder above it, or when an area
# of common/, remote/ or host/ links the library of an area above it. Run as
# a test:
#   cmake -DSOURCE_ROOT=<tree> -P cmake/check_layers.cmake
#
# The layers, lowest first. A folder may include its own headers and those of
# the folders it lists; nothing else of the tree.
#   core/base      the ground: bytes, errors, time, random, files
#   core/codec     the one codec (JSON, base64, UUID, property lists, Unicode)
#   core/protocol  every wire record, fault and limit
#   core/trust, core/media   behaviour over the records, side by side
# Other core folders build on these five and on each other without a cycle,
# never on anything outside core/. platform/ builds on core/ only. common/
# (what the host and the device app both run) builds on core/, platform/ and
# the common areas before it in common_areas below. remote/ (the device app)
# builds on those and on the remote areas before it in remote_areas; host/ on
# core/, platform/, common/ and the host areas before it in host_areas. host/
# and remote/ never include or link each other, and common/ neither of them.
# An area's qt/ folder (host/app/qt) is part of its area.
# tools/ builds on core/, platform/, common/ and host/, each tool on itself
# only. services/ (the programs that run apart from the host, as root) build
# on core/ and platform/ only, each service on itself, and link no common,
# remote or host library. plugins/ (modules other programs load, as the PAM
# module) likewise build on core/ and platform/ only, each plug-in on itself.
cmake_minimum_required(VERSION 3.25)

set(core_layers base codec protocol trust media)
set(allowed_base core/base)
set(allowed_codec core/base core/codec)
set(allowed_protocol core/base core/codec core/protocol)
set(allowed_trust core/base core/codec core/protocol core/trust)
set(allowed_media core/base core/codec core/protocol core/media)

# The common areas, lowest first: an area includes and links only the areas
# before it. A folder split into areas of its own (host/codex/) names each of
# them (codex/rpc) and holds no sources outside them. Each takes its place by
# what it builds on:
#   webrtc      the shared WebRTC settings, early remote candidates
#   video       codecs, video feed and send stream, capture buffers, meters
#   relay       relay transport, sessions, credentials, desktop signal
#   files       file transfer records, engine, installing, the device's client
#               (over webrtc and relay)
#   chatrtc     the chat peer channel (over webrtc)
#   chatstore   the chat client's history store
#   input       the key table between the desktop's keys and X key symbols
#   terminal    the remote terminal and its helper's frame link
#   desktop     the desktop session (over webrtc and video)
set(common_areas webrtc video relay files chatrtc chatstore input terminal desktop)

# The device app's areas, lowest first, likewise:
#   pairing     pairing with a computer and the stored computers
#   chatrooms   the chat rooms' own rules: merging, ordering, saving
#   chat        project chat on the device
#   gitviews    the git review views and the look every view shares (the
#               views' client interface, colours, style, symbols)
#   chatviews   the conversation views and the one client of the views over
#               remote/chat; the qt/ widgets of both views areas never
#               include remote/chat
#   viewer      the desktop viewer
#   voice       voice in project chat
#   app         the device program
set(remote_areas pairing chatrooms chat gitviews chatviews viewer voice app)

# The host's areas, lowest first, likewise:
#   simulator   simulator windows, digitizer, discovery
#   keychain    small secrets and the TLS identity
#   capture     screen capture (of simulator windows too), system audio
#   input       input injection
#   display     the virtual display and saved arrangements
#   relay       the host's relay service, pairing stores; the interfaces of
#               the file and chat hosts it serves
#   files       the host's file service (implements relay's FileTransferHost)
#   clipboard   the clipboard bridge and its file stream (over files)
#   codex/      the host's side of Codex, in areas of their own, lowest first:
#     rpc       JSON-RPC messages, values and readers, the transport interface,
#               the session, serial writer and line reader, errors
#     shared    what the shim also runs: the shared server's files, its
#               WebSocket client, the real-CLI resolver (no event loop)
#     server    CLI locator, app-server process and its stdio connection,
#               feature probe, shared-server manager, the shared socket's
#               WebSocket connection
#     state     Codex's state on disk, read-only: catalog, rollout tail
#     cli       the per-job client (voice too), chat shells, attachments,
#               desktop receipts
#     broker    HostCodexBroker
#   git         the git service
#   chat        the chat host (creates the broker, uses codex and git)
#   voice       project chat's voice calls (the chat host's ChatVoiceCalls):
#               Codex's realtime voice, the speech-service bridge's seam,
#               the provider settings
#   lockeduse   the host's side of remote unlock
#   model       the host model (uses every area above)
#   app         the host program
set(host_areas simulator keychain capture input display relay files clipboard codex/rpc
    codex/shared codex/server codex/state codex/cli codex/broker git chat voice lockeduse model app)

if(NOT SOURCE_ROOT)
  message(FATAL_ERROR "SOURCE_ROOT is not set")
endif()

set(tops core platform common remote host tools services plugins)

# The folder an #include "a/b/c.h" belongs to: "a/b" for core, platform,
# common, remote, host, tools, services and plugins, which are split into
# areas ("host/a/b" for a nested area as codex/rpc); the first component
# otherwise.
function(area_of include out)
  string(REGEX MATCH "^(core|platform|common|remote|host|tools|services|plugins)/[^/]+/" area "${include}")
  if(area)
    string(REGEX REPLACE "/$" "" area "${area}")
    string(REGEX MATCH "^(common|remote|host)/[^/]+/[^/]+/" nested "${include}")
    if(nested)
      set(top ${CMAKE_MATCH_1})
      string(REGEX REPLACE "^[^/]+/(.*)/$" "\\1" name "${nested}")
      if(name IN_LIST ${top}_areas)
        set(area ${top}/${name})
      endif()
    endif()
  else()
    string(REGEX MATCH "^[^/]+" area "${include}")
  endif()
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

# The areas of the same top folder at or below an area of common/, remote/
# or host/; empty for an undeclared one.
function(areas_up_to area out)
  string(REGEX MATCH "^([^/]+)/(.*)$" parts "${area}")
  set(top ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(result "")
  if(name IN_LIST ${top}_areas)
    foreach(lower ${${top}_areas})
      list(APPEND result ${top}/${lower})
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
  elseif(top STREQUAL "common")
    areas_up_to(${area} lower)
    set(${out} "core/*" "platform/*" ${lower} PARENT_SCOPE)
  elseif(top STREQUAL "remote" OR top STREQUAL "host")
    areas_up_to(${area} lower)
    set(${out} "core/*" "platform/*" "common/*" ${lower} PARENT_SCOPE)
  elseif(top STREQUAL "tools")
    set(${out} "core/*" "platform/*" "common/*" "host/*" ${area} PARENT_SCOPE)
  elseif(top STREQUAL "services" OR top STREQUAL "plugins")
    set(${out} "core/*" "platform/*" ${area} PARENT_SCOPE)
  else()
    set(${out} "*" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")

# Every area of common/, remote/ and host/ has its place in its order. A
# folder of nested areas (host/codex/) holds only those areas: each folder of
# it is one, and no source lies beside them.
foreach(top common remote host)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${top}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${SOURCE_ROOT}/${dir})
      string(REGEX REPLACE "^${top}/" "" name "${dir}")
      set(nested_areas ${${top}_areas})
      list(FILTER nested_areas INCLUDE REGEX "^${name}/")
      if(name IN_LIST ${top}_areas)
        continue()
      elseif(nested_areas)
        file(GLOB inner LIST_DIRECTORIES true RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${dir}/*)
        foreach(path ${inner})
          string(REGEX REPLACE "^${top}/" "" inner_name "${path}")
          if(IS_DIRECTORY ${SOURCE_ROOT}/${path} AND NOT inner_name IN_LIST ${top}_areas)
            string(APPEND violations
              "  ${path}: not in the order of ${top} areas (${top}_areas in cmake/check_layers.cmake)\n")
          elseif(path MATCHES "\\.(h|cpp)$")
            string(APPEND violations "  ${path}: outside the areas of ${dir}\n")
          endif()
        endforeach()
      else()
        string(APPEND violations
          "  ${dir}: not in the order of ${top} areas (${top}_areas in cmake/check_layers.cmake)\n")
      endif()
    endif()
  endforeach()
endforeach()

set(edges "")  # "from>to" between core folders outside the five layers
foreach(top ${tops})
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
      string(REGEX MATCH "^(core|platform|common|remote|host|tools|services|plugins|tests)/" ours "${header}")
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
      elseif(file MATCHES "^remote/(gitviews|chatviews)/qt/" AND target STREQUAL "remote/chat")
        # The views' widgets draw the values their view-models publish and
        # never reach the chat client itself.
        string(APPEND violations "  ${file}: ${area}/qt includes ${header}\n")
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

# The link lists. An area of common/, remote/ or host/ names in its
# CMakeLists.txt (its hx_area_library and any target_link_libraries) only
# libraries of its own top folder at or below it (hx_<top>_<area>, a nested
# area's "/" written "_" as in hx_host_codex_rpc, and hx_<top>_<area>_<part>,
# as hx_host_app_qt), and of the tops it builds
# on: common/ none of remote/ or host/, remote/ none of host/, host/ none of
# remote/. A service or plug-in links none of the three: it runs apart from
# both programs.
set(links_refused_common remote host)
set(links_refused_remote host)
set(links_refused_host remote)
set(links_refused_services common remote host)
set(links_refused_plugins common remote host)
set(why_common "common links no remote or host library")
set(why_remote "remote links no host library")
set(why_host "host links no remote library")
set(why_services "a service or plug-in links no common, remote or host library")
set(why_plugins "${why_services}")
file(GLOB_RECURSE lists RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/common/*/CMakeLists.txt
     ${SOURCE_ROOT}/remote/*/CMakeLists.txt ${SOURCE_ROOT}/host/*/CMakeLists.txt
     ${SOURCE_ROOT}/services/*/CMakeLists.txt ${SOURCE_ROOT}/plugins/*/CMakeLists.txt)
foreach(list_file ${lists})
  get_filename_component(folder ${list_file} DIRECTORY)
  area_of("${folder}/" area)
  string(REGEX MATCH "^[^/]+" top "${area}")
  file(READ ${SOURCE_ROOT}/${list_file} text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "hx_(common|remote|host)_[A-Za-z0-9_]+" libraries "${text}")
  list(REMOVE_DUPLICATES libraries)
  foreach(library ${libraries})
    string(REGEX MATCH "^hx_([a-z]+)_" prefix "${library}")
    set(linked_top ${CMAKE_MATCH_1})
    if(linked_top IN_LIST links_refused_${top})
      string(APPEND violations "  ${list_file}: ${area} links ${library} (${why_${top}})\n")
    elseif(linked_top STREQUAL top)
      areas_up_to(${area} lower)
      string(REGEX REPLACE "^hx_${top}_" "" name "${library}")
      # The longest declared area the name starts with: app for app_qt,
      # codex/shared for codex_shared.
      set(linked "")
      set(longest 0)
      foreach(candidate ${${top}_areas})
        string(REPLACE "/" "_" flat "${candidate}")
        string(LENGTH "${flat}" length)
        if((name STREQUAL flat OR name MATCHES "^${flat}_") AND length GREATER longest)
          set(linked ${top}/${candidate})
          set(longest ${length})
        endif()
      endforeach()
      if(linked AND NOT linked IN_LIST lower)
        string(APPEND violations "  ${list_file}: ${area} links ${library} (${linked} is not below it)\n")
      endif()
    endif()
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
