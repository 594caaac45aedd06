#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/uuid.h"

namespace hx {

// The chat message whose attachments a pull asks for.
struct ChatAttachmentReference {
  Uuid room;
  Uuid message;

  Json toJson() const;
  static ChatAttachmentReference fromJson(const Json& json);
  friend bool operator==(const ChatAttachmentReference&, const ChatAttachmentReference&) = default;
};

// What the receiver of a batch does with its files.
struct FileTransferPurposeWire : PayloadCases<FileTransferPurposeWire> {
  struct Downloads {
    friend bool operator==(const Downloads&, const Downloads&) = default;
  };
  struct Clipboard {
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  // The files are the attachments of a chat message for room `roomID`.
  struct Chat {
    Uuid requestID;
    Uuid roomID;
    std::optional<std::string> project;
    std::optional<std::string> thread;
    std::optional<std::string> caption;
    friend bool operator==(const Chat&, const Chat&) = default;
  };

  using Case = std::variant<Downloads, Clipboard, Chat>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "downloads", "clipboard", "chat"};

  Case value;

  FileTransferPurposeWire() : value(Downloads{}) {}
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, FileTransferPurposeWire> &&
             std::is_constructible_v<Case, C &&>)
  FileTransferPurposeWire(C&& c) : value(std::forward<C>(c)) {}

  Json toJson() const;
  static FileTransferPurposeWire fromJson(const Json& json);
  friend bool operator==(const FileTransferPurposeWire&, const FileTransferPurposeWire&) = default;
};

// A control message of the file channel. Every case carries the transfer id.
struct FileChannelControl : PayloadCases<FileChannelControl> {
  // Announces a transfer, before any other message of it.
  struct Start {
    Uuid id;
    std::vector<std::string> names;
    std::int64_t total = 0;
    FileTransferPurposeWire purpose;
    friend bool operator==(const Start&, const Start&) = default;
  };
  // Begins the next file of the batch; its chunks follow.
  struct File {
    Uuid id;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const File&, const File&) = default;
  };
  // Asks the receiver to confirm everything sent so far.
  struct Checkpoint {
    Uuid id;
    std::int64_t serial = 0;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };
  // Follows the last file's checkpoint; the receiver then installs the batch.
  struct Finish {
    Uuid id;
    std::int64_t serial = 0;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // The receiver's answer to a checkpoint or finish; serial 0 refuses or
  // cancels without answering one.
  struct Receipt {
    Uuid id;
    std::int64_t serial = 0;
    bool ok = false;
    std::optional<std::vector<std::string>> savedPaths;
    std::optional<std::string> error;
    friend bool operator==(const Receipt&, const Receipt&) = default;
  };
  // The sender gives the transfer up, or the host declines a pull.
  struct Cancel {
    Uuid id;
    std::optional<std::string> reason;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // The device asks for the files selected on the host.
  struct PullSelection {
    Uuid id;
    friend bool operator==(const PullSelection&, const PullSelection&) = default;
  };
  // The device asks for the attachments of one chat message.
  struct PullChatAttachment {
    Uuid id;
    ChatAttachmentReference reference;
    friend bool operator==(const PullChatAttachment&, const PullChatAttachment&) = default;
  };

  using Case = std::variant<Start, File, Checkpoint, Finish, Receipt, Cancel, PullSelection,
                            PullChatAttachment>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "start", "file", "checkpoint", "finish", "receipt", "cancel", "pullSelection",
      "pullChatAttachment"};

  Case value;

  FileChannelControl() : value(Cancel{}) {}
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, FileChannelControl> &&
             std::is_constructible_v<Case, C &&>)
  FileChannelControl(C&& c) : value(std::forward<C>(c)) {}

  // The transfer id every case carries.
  const Uuid& id() const;

  Json toJson() const;
  static FileChannelControl fromJson(const Json& json);
  friend bool operator==(const FileChannelControl&, const FileChannelControl&) = default;
};

// One data-channel message of the file channel.
struct FileChannelFrame : PayloadCases<FileChannelFrame> {
  struct Control {
    FileChannelControl control;
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct Chunk {
    Uuid id;
    Bytes data;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };

  using Case = std::variant<Control, Chunk>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{"control",
                                                                                      "chunk"};
  Case value;

  FileChannelFrame() : value(Control{}) {}
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, FileChannelFrame> &&
             std::is_constructible_v<Case, C &&>)
  FileChannelFrame(C&& c) : value(std::forward<C>(c)) {}

  friend bool operator==(const FileChannelFrame&, const FileChannelFrame&) = default;
};

// Signalling of a file peer connection, over the device's "files" relay
// session or, as a fallback, as text in chat packets.
struct FileTransferSignal {
  static constexpr std::string_view offer = "offer";
  static constexpr std::string_view answer = "answer";
  static constexpr std::string_view candidate = "candidate";
  static constexpr std::string_view close = "close";

  Uuid connectionID;
  std::string kind;
  std::optional<std::string> sdp;
  std::optional<std::string> candidateSDP;
  std::optional<std::string> candidateMid;
  std::optional<std::int32_t> candidateIndex;

  Json toJson() const;
  static FileTransferSignal fromJson(const Json& json);
  // The compact JSON text of the signal, as it travels.
  std::string text() const;
  // Throws DecodeError for text that is not a signal's JSON.
  static FileTransferSignal fromText(std::string_view text);
  friend bool operator==(const FileTransferSignal&, const FileTransferSignal&) = default;
};

// The file channel's constants and its binary framing: 0x01 + the control's
// JSON, or 0x02 + the transfer id's 16 bytes + payload.
namespace FileChannelWire {

inline constexpr std::string_view label = "hx-files-v1";
inline constexpr std::size_t chunkSize = 24576;
inline constexpr std::int64_t checkpointBytes = 393216;
inline constexpr std::int64_t maxBufferedBytes = 524288;

inline constexpr std::uint8_t controlType = 0x01;
inline constexpr std::uint8_t chunkType = 0x02;
inline constexpr std::size_t chunkHeaderBytes = 17;

Bytes encode(const FileChannelFrame& frame);
// A chunk frame straight from the file's bytes, without an intermediate copy.
Bytes encodeChunk(const Uuid& id, ByteView data);

// Throws ConnectionFault::invalidMessage for a framing fault (empty, unknown
// type, short chunk, or a message over the data-channel limit, checked before
// anything is parsed) and DecodeError for a control body that breaks the JSON
// rules.
FileChannelFrame decode(ByteView message);

}  // namespace FileChannelWire

}  // namespace hx
