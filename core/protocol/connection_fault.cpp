#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

std::string describe(ConnectionFault::Kind kind, const std::string& message) {
  using Kind = ConnectionFault::Kind;
  switch (kind) {
    case Kind::unavailable:
      return message;
    case Kind::invalidMessage:
      return "Invalid message.";
    case Kind::unsupportedVersion:
      return "Update the app.";
    case Kind::oversizedMessage:
      return "Message too large.";
    case Kind::expiredPairing:
      return "Code expired.";
    case Kind::untrustedDevice:
      return "Device not authorized.";
    case Kind::staleSession:
      return "Reconnect.";
    case Kind::invalidCoordinate:
      return "Invalid input.";
  }
  return message;
}

}  // namespace

ConnectionFault::ConnectionFault(Kind kind, std::string message)
    : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

}  // namespace hx
