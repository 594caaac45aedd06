#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/trust/channel_hello.h"

namespace hx {

// What two devices exchange end to end inside "route" payloads: a greeting
// ("hello", "helloReply") or, once the channel is open, a sealed message.
struct RelayEnvelope {
  std::string type;
  std::optional<ChannelHello> hello;
  std::optional<std::uint64_t> sequence;  // "sealed": the message's number
  std::optional<Bytes> ciphertext;        // "sealed": AES-GCM ciphertext then 16-byte tag

  RelayEnvelope() = default;
  explicit RelayEnvelope(std::string envelopeType) : type(std::move(envelopeType)) {}

  Json toJson() const;
  static RelayEnvelope fromJson(const Json& json);
  friend bool operator==(const RelayEnvelope&, const RelayEnvelope&) = default;
};

}  // namespace hx
