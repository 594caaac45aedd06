#pragma once

#include <cstdint>
#include <optional>

#include "core/base/big_endian.h"
#include "core/base/bytes.h"

namespace hx::lockeduse {

// What the unlock PAM module asks on its socket: may the unlock of this user
// in this audit session and authentication go ahead. 16 bytes, big-endian;
// the answer is one byte, 1 for yes and 0 for no.
//
// Header only: the PAM module is a shared object loaded into screen lockers
// and greeters, and links none of Halvix's static libraries.
struct PermitRequest {
  std::uint32_t user = 0;
  std::uint32_t auditSession = 0;
  std::uint64_t authorizationSession = 0;

  static constexpr std::size_t size = 16;

  Bytes encode() const {
    Bytes out;
    out.reserve(size);
    for (const auto b : bigEndianBytes(user)) out.push_back(b);
    for (const auto b : bigEndianBytes(auditSession)) out.push_back(b);
    for (const auto b : bigEndianBytes(authorizationSession)) out.push_back(b);
    return out;
  }

  static std::optional<PermitRequest> decode(ByteView record) {
    if (record.size() != size) return std::nullopt;
    return PermitRequest{readBigEndian<std::uint32_t>(record), readBigEndian<std::uint32_t>(record.subspan(4)),
                         readBigEndian<std::uint64_t>(record.subspan(8))};
  }

  static std::uint8_t answerByte(bool allowed) { return allowed ? 1 : 0; }
  // Anything but exactly the byte 1 is a no.
  static bool allowed(ByteView answer) { return answer.size() == 1 && answer[0] == 1; }

  friend bool operator==(const PermitRequest&, const PermitRequest&) = default;
};

}  // namespace hx::lockeduse
