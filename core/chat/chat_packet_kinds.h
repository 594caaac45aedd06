#pragma once

// The words of a chat packet's `kind`, compared exactly. A receiver ignores a
// kind it does not know.

#include <array>
#include <string_view>

namespace hx::chat_kind {

// Sent by a client to the host.
inline constexpr std::array<std::string_view, 32> fromClient = {
    "ping",
    "catalog",
    "syncCatalog",
    "threads",
    "archivedThreadsList",
    "syncThread",
    "open",
    "text",
    "steerTurn",
    "interruptTurn",
    "queueAction",
    "slashAction",
    "approvalAnswer",
    "renameThread",
    "deleteThread",
    "archiveThread",
    "unarchiveThread",
    "modelConfigRead",
    "modelConfigSet",
    "gitOperation",
    "shellOpen",
    "shellExec",
    "shellReset",
    "shellClose",
    "lineAck",
    "fileSignal",
    "dial",
    "offer",
    "voiceICE",
    "connected",
    "callStatus",
    "end",
};

// Sent by the host to a client.
inline constexpr std::array<std::string_view, 41> fromHost = {
    "pong",
    "ack",
    "rejected",
    "error",
    "catalog",
    "catalogChanged",
    "syncCatalog",
    "threads",
    "archivedThreadsResult",
    "threadDelta",
    "opened",
    "lines",
    "thread",
    "threadUpdated",
    "threadRenamed",
    "threadDeleted",
    "threadUnarchived",
    "threadForked",
    "turnStateChanged",
    "streamDelta",
    "traceUpdated",
    "turnChanges",
    "approvalRequest",
    "approvalClosed",
    "queueUpdated",
    "threadSettingsChanged",
    "sideChatReply",
    "modelConfigChanged",
    "modelConfigResult",
    "gitResult",
    "gitChanged",
    "shellState",
    "shellOutput",
    "shellClosed",
    "fileSignal",
    "outgoing",
    "state",
    "ended",
    "answerSDP",
    "voiceICE",
    "workspacePart",
};

// Kinds a client also accepts although this host never sends them.
inline constexpr std::array<std::string_view, 5> alsoAcceptedByClient = {
    "threadArchived", "voiceConfig", "incoming", "deviceVoice", "speak",
};

// The host keeps these for a client until a "lineAck" with their `request`
// arrives, and sends them again when the client's channel opens anew.
inline constexpr std::array<std::string_view, 3> reliable = {"lines", "thread", "shellOutput"};

// The only kinds a "workspacePart" assembly may deliver.
inline constexpr std::array<std::string_view, 11> workspaceResults = {
    "gitResult",   "modelConfigResult", "modelConfigChanged",    "turnChanges",
    "syncCatalog", "traceUpdated",      "threadSettingsChanged", "sideChatReply",
    "threadDelta", "approvalRequest",   "archivedThreadsResult",
};

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace hx::chat_kind
