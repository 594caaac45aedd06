#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/uuid.h"
#include "core/protocol/capture_surface.h"
#include "core/protocol/clipboard_chunk.h"
#include "core/protocol/clipboard_stream_frame.h"
#include "core/protocol/cursor_state.h"
#include "core/protocol/input_packet.h"
#include "core/protocol/session_statistics.h"

namespace hx {

// One message of a running desktop session's data channels: everything but
// the media itself. The JSON form is an object with one key naming the case;
// its value holds the payload, unlabelled positions under "_0", "_1", "_2".
// Decoding checks only types: session identifiers, serials and sizes are the
// receiver's concern.
struct SessionMessage : PayloadCases<SessionMessage> {
  // Host: what the video now shows.
  struct CaptureSurface {
    hx::CaptureSurface surface;
    friend bool operator==(const CaptureSurface&, const CaptureSurface&) = default;
  };
  // Device: capture the simulator window and follow it, or go back to the display.
  struct FollowIPhoneSimulator {
    bool follow = false;
    friend bool operator==(const FollowIPhoneSimulator&, const FollowIPhoneSimulator&) = default;
  };
  // Device: pick a simulator window, preferring one of this model.
  struct SelectSimulatorWindow {
    std::optional<std::string> preferredModel;
    friend bool operator==(const SelectSimulatorWindow&, const SelectSimulatorWindow&) = default;
  };
  // Both: bytes of a remote terminal, keyboard input one way, output the other.
  struct Terminal {
    Uuid terminal;
    hx::Bytes bytes;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct Input {
    InputPacket packet;
    friend bool operator==(const Input&, const Input&) = default;
  };
  // Host: cursor position and image.
  struct Cursor {
    CursorState state;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  struct Clipboard {
    ClipboardChunk chunk;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct RequestClipboard {
    friend bool operator==(const RequestClipboard&, const RequestClipboard&) = default;
  };
  // Device: send the selected files as the file stream `stream`.
  struct DownloadSelection {
    Uuid stream;
    friend bool operator==(const DownloadSelection&, const DownloadSelection&) = default;
  };
  struct FileStream {
    Uuid stream;
    ClipboardStreamFrame frame;
    friend bool operator==(const FileStream&, const FileStream&) = default;
  };
  // The receiver's answer: the serial of the checkpoint or finish it took and
  // true, or 0 and false when it refuses or drops the stream.
  struct FileReceipt {
    Uuid stream;
    std::int64_t serial = 0;
    bool accepted = false;
    friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
  };
  // Device: open the window overview; refused unless `sessionID` is current.
  struct OpenMissionControl {
    Uuid sessionID;
    double hostTime = 0;
    friend bool operator==(const OpenMissionControl&, const OpenMissionControl&) = default;
  };
  // Host: the clipboard content with this chunk identifier is now on its clipboard.
  struct ClipboardAcknowledged {
    Uuid id;
    friend bool operator==(const ClipboardAcknowledged&, const ClipboardAcknowledged&) = default;
  };
  // Host: the cursor position, without the image.
  struct CursorPosition {
    CursorState state;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
  };
  struct DecodedFrame {
    friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
  };
  struct UpdatingHost {
    friend bool operator==(const UpdatingHost&, const UpdatingHost&) = default;
  };
  struct RequestVideoRefresh {
    friend bool operator==(const RequestVideoRefresh&, const RequestVideoRefresh&) = default;
  };
  struct Statistics {
    SessionStatistics statistics;
    friend bool operator==(const Statistics&, const Statistics&) = default;
  };
  struct EnablePrivacy {
    friend bool operator==(const EnablePrivacy&, const EnablePrivacy&) = default;
  };
  struct DisplayConfirmationRequired {
    friend bool operator==(const DisplayConfirmationRequired&,
                           const DisplayConfirmationRequired&) = default;
  };
  struct ConfirmDisplay {
    friend bool operator==(const ConfirmDisplay&, const ConfirmDisplay&) = default;
  };
  struct RestoreDisplay {
    friend bool operator==(const RestoreDisplay&, const RestoreDisplay&) = default;
  };
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  // Host: a status or error text for the user.
  struct Status {
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
  };

  // In the declaration order of the protocol.
  using Case =
      std::variant<CaptureSurface, FollowIPhoneSimulator, SelectSimulatorWindow, Terminal, Input,
                   Cursor, Clipboard, RequestClipboard, DownloadSelection, FileStream, FileReceipt,
                   OpenMissionControl, ClipboardAcknowledged, CursorPosition, DecodedFrame,
                   UpdatingHost, RequestVideoRefresh, Statistics, EnablePrivacy,
                   DisplayConfirmationRequired, ConfirmDisplay, RestoreDisplay, Heartbeat, Status>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "captureSurface",
      "followIPhoneSimulator",
      "selectSimulatorWindow",
      "terminal",
      "input",
      "cursor",
      "clipboard",
      "requestClipboard",
      "downloadSelection",
      "fileStream",
      "fileReceipt",
      "openMissionControl",
      "clipboardAcknowledged",
      "cursorPosition",
      "decodedFrame",
      "updatingHost",
      "requestVideoRefresh",
      "statistics",
      "enablePrivacy",
      "displayConfirmationRequired",
      "confirmDisplay",
      "restoreDisplay",
      "heartbeat",
      "status"};

  Case value;

  SessionMessage() = default;
  // From any case: `SessionMessage m = SessionMessage::Heartbeat{};`
  template <class C>
  requires(!std::same_as<std::remove_cvref_t<C>, SessionMessage> &&
           std::is_constructible_v<Case, C&&>) SessionMessage(C&& c)
      : value(std::forward<C>(c)) {}

  // The text to send as one data-channel message. Throws
  // ConnectionFault::oversizedMessage when it would exceed
  // ProtocolLimits::dataChannelBytes (the session drops such a message rather
  // than send it), and EncodeError for a number that is not finite.
  std::string dataChannelText() const;
  // Reads one received data-channel message. One above
  // ProtocolLimits::dataChannelBytes is refused with oversizedMessage before it
  // is parsed; anything that is not a message throws invalidMessage.
  static SessionMessage fromDataChannel(std::string_view text);

  Json toJson() const;
  static SessionMessage fromJson(const Json& json);
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

}  // namespace hx
