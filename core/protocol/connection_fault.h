#pragma once

#include <exception>
#include <string>

namespace hx {

// The error of the connection protocol. what() is the text a user or a peer sees.
class ConnectionFault : public std::exception {
 public:
  enum class Kind {
    unavailable,
    invalidMessage,
    unsupportedVersion,
    oversizedMessage,
    expiredPairing,
    untrustedDevice,
    staleSession,
    invalidCoordinate,
  };

  static ConnectionFault unavailable(std::string message) {
    return ConnectionFault(Kind::unavailable, std::move(message));
  }
  static ConnectionFault invalidMessage() { return ConnectionFault(Kind::invalidMessage); }
  static ConnectionFault unsupportedVersion() { return ConnectionFault(Kind::unsupportedVersion); }
  static ConnectionFault oversizedMessage() { return ConnectionFault(Kind::oversizedMessage); }
  static ConnectionFault expiredPairing() { return ConnectionFault(Kind::expiredPairing); }
  static ConnectionFault untrustedDevice() { return ConnectionFault(Kind::untrustedDevice); }
  static ConnectionFault staleSession() { return ConnectionFault(Kind::staleSession); }
  static ConnectionFault invalidCoordinate() { return ConnectionFault(Kind::invalidCoordinate); }

  Kind kind() const { return kind_; }
  // The message of `unavailable`; empty for the other cases.
  const std::string& message() const { return message_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ConnectionFault& a, const ConnectionFault& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  explicit ConnectionFault(Kind kind, std::string message = {});

  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace hx
