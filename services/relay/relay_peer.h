#pragma once

#include <cstdint>
#include <string>

namespace hx::relay {

// Close codes of the relay's own closes. Only a refusal ("error" then 1008)
// is final for a device; every other close tells it to come back later.
namespace CloseCode {
inline constexpr std::uint16_t goingAway = 1001;  // the relay stops; too slow to authenticate
inline constexpr std::uint16_t policy = 1008;     // after a refusal; a revoked device
inline constexpr std::uint16_t internalError = 1011;  // the relay's state could not be read or written
inline constexpr std::uint16_t tryAgainLater = 1013;  // a limit: too many connections
}  // namespace CloseCode

// One WebSocket connection as the relay's protocol sees it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Queues one text message.
  virtual void send(std::string text) = 0;
  // Ends the connection after what was queued. Never calls back into the
  // relay before it returns.
  virtual void close(std::uint16_t code) = 0;
};

}  // namespace hx::relay
