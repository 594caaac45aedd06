#include "core/chat/name_based_id.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/trust/crypto.h"

namespace hx {

Uuid nameBasedID(std::string_view name) {
  const Bytes digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

}  // namespace hx
