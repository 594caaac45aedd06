#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"

namespace hx {

// One file of a clipboard content: a bare name, no path, and its bytes.
struct ClipboardFile {
  std::string name;
  Bytes data;

  ClipboardFile() = default;
  ClipboardFile(std::string name, Bytes data) : name(std::move(name)), data(std::move(data)) {}

  Json toJson() const;
  static ClipboardFile fromJson(const Json& json);
  friend bool operator==(const ClipboardFile&, const ClipboardFile&) = default;
};

// What crosses the clipboard: a text, or a small set of named files.
class ClipboardContent {
 public:
  using Files = std::vector<ClipboardFile>;

  // Most files in one content.
  static constexpr std::size_t maximumFileCount = 64;
  // UTF-8 bytes of a file name.
  static constexpr std::size_t maximumNameBytes = 240;

  static ClipboardContent text(std::string text) { return ClipboardContent(std::move(text)); }
  static ClipboardContent files(Files files) { return ClipboardContent(std::move(files)); }

  // The payload when the content is of that kind, else null.
  const std::string* asText() const { return std::get_if<std::string>(&value_); }
  const Files* asFiles() const { return std::get_if<Files>(&value_); }

  // Checks the rules every content obeys before it is sent or used, and throws
  // the ConnectionFault of the first one broken:
  //  - text: valid UTF-8 of at most ProtocolLimits::clipboardBytes
  //    (oversizedMessage, invalidMessage when not UTF-8);
  //  - files: 1 to 64 (invalidMessage); each name non-empty, not "." or "..",
  //    at most 240 UTF-8 bytes, without "/", "\", ":" and control or format
  //    characters (invalidMessage); no two names equal once composed (NFC) and
  //    lower-cased (invalidMessage); at most ProtocolLimits::clipboardFileBytes
  //    of data in all (unavailable "Up to 64 files, 32 MiB total.").
  void validate() const;

  // The bytes of a transfer: the text in UTF-8, or the files as a binary
  // property list, an array with one dictionary {"name": string, "data": data}
  // per file in order. Throws PropertyListError when the files cannot be written.
  Bytes transferPayload() const;

  // Reads the joined bytes of a transfer, without validating the content.
  // Files come from a peer, so the property list is read within bounds fitting
  // a clipboard transfer. A malformed or oversized list, and text that is not
  // UTF-8, throw ConnectionFault::invalidMessage.
  static ClipboardContent fromTransferPayload(std::span<const std::uint8_t> payload, bool files);

  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;

 private:
  explicit ClipboardContent(std::variant<std::string, Files> value) : value_(std::move(value)) {}

  std::variant<std::string, Files> value_;
};

}  // namespace hx
