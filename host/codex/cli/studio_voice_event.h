#pragma once

// What a voice call reports to its owner: Codex's own realtime voice session
// on a per-job client, the backend turns of a call served by another speech
// model, and that model's bridge.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/chat/voice_config.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "platform/runtime/task.h"

namespace hx {

struct StudioVoiceEvent {
  // The room's thread the call talks in.
  struct Thread {
    std::string threadID;
    friend bool operator==(const Thread&, const Thread&) = default;
  };
  // The history of a thread that existed before the call.
  struct ExistingThread {
    StudioCLIThreadSnapshot snapshot;
    friend bool operator==(const ExistingThread&, const ExistingThread&) = default;
  };
  // The realtime session's SDP answer for the device.
  struct Answer {
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct IceCandidate {
    VoiceICECandidatePayload candidate;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  };
  // A transcript line, role "user" or "assistant"; or a notice of the host
  // for the room, role "system".
  struct Line {
    std::string role;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
  };
  struct TurnStarted {
    std::string turnID;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
  };
  // A turn's final answer, without its voice tag.
  struct Result {
    std::string text;
    std::optional<std::string> turnID;
    friend bool operator==(const Result&, const Result&) = default;
  };
  struct TurnCompleted {
    std::string turnID;
    friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
  };
  // A sentence for the user.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The call talks on a copy of the room's thread.
  struct TemporaryThread {
    friend bool operator==(const TemporaryThread&, const TemporaryThread&) = default;
  };
  // The call takes typed text from now on.
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Case = std::variant<Thread, ExistingThread, Answer, IceCandidate, Line, TurnStarted, Result, TurnCompleted,
                            Failed, TemporaryThread, Ready, Closed>;

  Case value;

  friend bool operator==(const StudioVoiceEvent&, const StudioVoiceEvent&) = default;
};

// Takes one event; the next comes once the returned task has finished.
using StudioVoiceEventHandler = std::function<Task<void>(StudioVoiceEvent event)>;

}  // namespace hx
