#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/uuid.h"
#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/desktop_failure_reason.h"
#include "core/protocol/handshake.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/locked_use_message.h"
#include "core/protocol/session_request.h"
#include "core/protocol/video_quality.h"

namespace hx {

// One message of the desktop signalling channel between a device and the
// host: greeting, session start and its answers, WebRTC descriptions and
// candidates, status, quality, display resize, keep-alive, the end of the
// session and the remote-unlock conversation. The JSON form is an object with
// one key naming the case, whose value holds the payload: unlabelled values
// under "_0", labelled ones under their labels. Decoding checks types only;
// sizes, identifiers and SDP types are the receiver's concern.
struct SignalMessage : PayloadCases<SignalMessage> {
  struct LockedUse {
    LockedUseMessage message;
    friend bool operator==(const LockedUse&, const LockedUse&) = default;
  };
  // The device handshake's challenge; the host never sends it and ignores it.
  struct Challenge {
    hx::Challenge challenge;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  // A device's answer to a challenge; the host ignores it.
  struct Authenticate {
    Authentication authentication;
    friend bool operator==(const Authenticate&, const Authenticate&) = default;
  };
  // Host: its greeting, sent as soon as the channel to a device is ready.
  struct Authenticated {
    HostCapabilities capabilities;
    friend bool operator==(const Authenticated&, const Authenticated&) = default;
  };
  // Device: give the virtual display of `sessionID` this logical size.
  struct ResizeDisplay {
    Uuid sessionID;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const ResizeDisplay&, const ResizeDisplay&) = default;
  };
  // Device: asks for a desktop session.
  struct Start {
    SessionRequest request;
    friend bool operator==(const Start&, const Start&) = default;
  };
  // Host: the request was accepted; the identifier of the new session.
  struct Started {
    Uuid sessionID;
    friend bool operator==(const Started&, const Started&) = default;
  };
  // Host: the desktop is in use; the text says by whom.
  struct Busy {
    std::string holder;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // A session description: `type` "offer" or "answer", `value` the SDP text.
  struct Sdp {
    std::string type;
    std::string value;
    friend bool operator==(const Sdp&, const Sdp&) = default;
  };
  // One ICE candidate: its line, media stream tag and m-line index.
  struct Ice {
    std::string sdp;
    std::optional<std::string> mid;
    std::int32_t index = 0;
    friend bool operator==(const Ice&, const Ice&) = default;
  };
  // Host: a failure, with a text for the user and its cause when known.
  struct Error {
    std::string message;
    std::optional<DesktopFailureReason> failure;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // Host: a status or progress text for the user.
  struct Status {
    std::string message;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Device asks for a quality; the host answers with the same `requestID`.
  struct Quality {
    hx::Quality quality = hx::Quality::balanced;
    std::optional<VideoFrameRate> frameRate;
    std::optional<Uuid> requestID;
    std::optional<DesktopExperienceMode> experience;
    friend bool operator==(const Quality&, const Quality&) = default;
  };

  // In the declaration order of the protocol.
  using Case = std::variant<LockedUse, Challenge, Authenticate, Authenticated, ResizeDisplay, Start,
                            Started, Busy, End, Ping, Pong, Sdp, Ice, Error, Status, Quality>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "lockedUse", "challenge", "authenticate", "authenticated", "resizeDisplay", "start",
      "started",   "busy",      "end",          "ping",          "pong",          "sdp",
      "ice",       "error",     "status",       "quality"};

  Case value;

  SignalMessage() = default;
  // From any case: `SignalMessage m = SignalMessage::Busy{"Another device"};`
  template <class C>
  requires(!std::same_as<std::remove_cvref_t<C>, SignalMessage> &&
           std::is_constructible_v<Case, C&&>) SignalMessage(C&& c)
      : value(std::forward<C>(c)) {}

  Json toJson() const;
  static SignalMessage fromJson(const Json& json);
  friend bool operator==(const SignalMessage&, const SignalMessage&) = default;
};

}  // namespace hx
