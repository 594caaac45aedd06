# Runs cmake/check_layers.cmake on two small trees: "refused", where areas
# include or link areas above them, must fail naming each file and what it
# includes or links, and nothing more; "kept", where every include and link
# goes down the order, must pass.
#   cmake -DCHECK=<check_layers.cmake> -DFIXTURES=<this folder> -P check_layers_fixtures.cmake
cmake_minimum_required(VERSION 3.25)

function(run_check tree rc_out text_out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${FIXTURES}/${tree} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_out} ${rc} PARENT_SCOPE)
  set(${text_out} "${out}${err}" PARENT_SCOPE)
endfunction()

# Each refusal the check must name: the file, then what it includes or links.
set(expected
  "host/capture/screen_capture.cpp: host/capture includes host/model/host_model.h"
  "host/files/CMakeLists.txt: host/files links hx_host_clipboard"
  "host/model/terminal_link.cpp: host/model includes tools/terminal/frame_stream.h"
  "tools/terminal/frame_stream.h: tools/terminal includes tools/codexshim/shim.h"
  "platform/video/encoder.h: platform/video includes common/video/frame_source.h"
  "host/weather: not in the order of host areas"
  "services/lockeduse/daemon.cpp: services/lockeduse includes host/lockeduse/locked_use_service_client.h"
  "services/lockeduse/daemon.cpp: services/lockeduse includes services/privacyguard/curtain.h"
  "services/lockeduse/CMakeLists.txt: services/lockeduse links hx_host_lockeduse"
  "services/lockeduse/CMakeLists.txt: services/lockeduse links hx_common_relay"
  # common/ includes and links neither program's code, nor a later common area.
  "common/relay/relay_session.cpp: common/relay includes host/keychain/keychain_store.h"
  "common/relay/relay_session.cpp: common/relay includes remote/pairing/paired_computer_store.h"
  "common/relay/CMakeLists.txt: common/relay links hx_host_keychain"
  "common/relay/CMakeLists.txt: common/relay links hx_remote_pairing"
  "common/webrtc/webrtc_factory_config.h: common/webrtc includes common/desktop/rtc_session.h"
  "common/webrtc/CMakeLists.txt: common/webrtc links hx_common_desktop"
  # host/ and remote/ never reach into each other; a qt/ folder is its area.
  "remote/pairing/device_pairing.cpp: remote/pairing includes host/relay/pairing_store.h"
  "remote/pairing/CMakeLists.txt: remote/pairing links hx_host_relay"
  "remote/chatviews/qt/computer_list.cpp: remote/chatviews includes remote/app/remote_program.h"
  "remote/chatviews/qt/computer_list.cpp: remote/chatviews/qt includes remote/chat/project_chat_client.h"
  "remote/gitviews/qt/patch_view.cpp: remote/gitviews includes remote/chatviews/chat_conversation.h"
  "remote/gitviews/qt/patch_view.cpp: remote/gitviews/qt includes remote/chat/project_chat_client.h"
  "host/relay/desktop_host_service.cpp: host/relay includes remote/pairing/device_pairing.h"
  "host/relay/CMakeLists.txt: host/relay links hx_remote_pairing"
  # A folder of nested areas holds only its areas, each in the order.
  "host/codex/rpc/codex_rpc_session.cpp: host/codex/rpc includes host/codex/broker/host_codex_broker.h"
  "host/codex/state/CMakeLists.txt: host/codex/state links hx_host_codex_cli"
  "host/codex/off_loop.h: outside the areas of host/codex"
  "host/codex/weather: not in the order of host areas")

run_check(refused rc text)
if(rc EQUAL 0)
  message(FATAL_ERROR "The check passed a tree whose areas reach up:\n${text}")
endif()
set(failures "")
foreach(line ${expected})
  string(FIND "${text}" "  ${line}" at)
  if(at EQUAL -1)
    string(APPEND failures "  not named: ${line}\n")
  endif()
endforeach()
# Nothing beyond them: includes and links down the order are not refused.
string(REGEX MATCHALL "\n    [a-z]+/[^\n]*" named "${text}")
list(LENGTH named count)
list(LENGTH expected wanted)
if(NOT count EQUAL wanted)
  string(APPEND failures "  ${count} refusals named, ${wanted} expected\n")
endif()
if(failures)
  message(FATAL_ERROR "The check's report on the refused tree:\n${text}\nfalls short:\n${failures}")
endif()

run_check(kept rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The check refused a tree that keeps to the order:\n${text}")
endif()
message(STATUS "The check refuses each upward include and link by name, and keeps the rest")
