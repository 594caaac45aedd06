#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/codec/codec_error.h"

namespace hx {

// The error of the connection protocol. what() is the text a user or a peer sees.
class ConnectionFault : public Error {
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
  std::string errorDescription() const { return what(); }

  friend bool operator==(const ConnectionFault& a, const ConnectionFault& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  explicit ConnectionFault(Kind kind, std::string message = {});

  Kind kind_;
  std::string message_;
};

// What `read` gives, where `read` reads a whole message from a peer or a user
// (a link, a data-channel text, a transfer payload, an HTTP answer): every
// malformed input then ends in the one ConnectionFault::invalidMessage, with
// the DecodeError that names the field nested in it for the log.
template <class Read>
auto readingInput(Read&& read) -> decltype(std::forward<Read>(read)()) {
  try {
    return std::forward<Read>(read)();
  } catch (const DecodeError&) {
    std::throw_with_nested(ConnectionFault::invalidMessage());
  }
}

}  // namespace hx
