#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "platform/lockeduse/permit_request.h"

namespace hx::lockeduse {

// One message on a locked-use service socket (one SOCK_SEQPACKET record):
// the call id (4 bytes, big-endian), the kind (one byte) and the JSON text.
// A request carries a request body, a reply the reply body, an error an
// object whose "error" key holds the text the caller shows.
struct ServiceMessage {
  enum class Kind : std::uint8_t { request = 1, reply = 2, error = 3 };

  std::uint32_t callID = 0;
  Kind kind = Kind::request;
  std::string json;

  static constexpr std::size_t headerSize = 5;
  // Larger records are refused: no body of the service comes near it.
  static constexpr std::size_t maxSize = 256 * 1024;

  Bytes encode() const;
  // Nothing for a record too short, of an unknown kind or too large.
  static std::optional<ServiceMessage> decode(ByteView record);

  // The JSON of an error message with this text.
  static std::string errorJson(const std::string& text);
  // The text of an error message's JSON; nothing when it is not an object
  // with an "error" string.
  static std::optional<std::string> errorText(const std::string& json);

  friend bool operator==(const ServiceMessage&, const ServiceMessage&) = default;
};

}  // namespace hx::lockeduse
