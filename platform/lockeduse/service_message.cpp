#include "platform/lockeduse/service_message.h"

#include <algorithm>

#include "core/base/big_endian.h"
#include "core/codec/json_codec.h"

namespace hx::lockeduse {

Bytes ServiceMessage::encode() const {
  Bytes out(headerSize + json.size());
  const auto id = bigEndianBytes(callID);
  std::copy(id.begin(), id.end(), out.begin());
  out[id.size()] = static_cast<std::uint8_t>(kind);
  std::copy(json.begin(), json.end(), out.begin() + headerSize);
  return out;
}

std::optional<ServiceMessage> ServiceMessage::decode(ByteView record) {
  if (record.size() < headerSize || record.size() > maxSize) return std::nullopt;
  const std::uint8_t kind = record[4];
  if (kind < 1 || kind > 3) return std::nullopt;
  const ByteView body = record.subspan(headerSize);
  return ServiceMessage{readBigEndian<std::uint32_t>(record), static_cast<Kind>(kind),
                        std::string(body.begin(), body.end())};
}

std::string ServiceMessage::errorJson(const std::string& text) {
  return dumpJson(JsonObjectWriter().put("error", text).take());
}

std::optional<std::string> ServiceMessage::errorText(const std::string& json) {
  try {
    return JsonObjectReader(parseJson(json), "error").required<std::string>("error");
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace hx::lockeduse
