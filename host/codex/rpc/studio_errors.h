#pragma once

// The errors in which the Codex transports and clients report what went
// wrong, and the tests that tell Codex's error answers apart.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace hx {

// A JSON-RPC error answer of the app-server, or a call failed by the
// transport ("Codex connection closed", "Codex disconnected"). what() is the
// message.
class StudioCLIError : public Error {
 public:
  StudioCLIError(std::int64_t code, std::string message);

  std::int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::int64_t code_;
  std::string message_;
};

// The private app-server could not be started. what() is the text shown to
// the user.
class StudioLaunchError : public Error {
 public:
  enum class Kind { missingCLI, directory, helper, launch };

  explicit StudioLaunchError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Why a Codex voice call failed, as the user is told. what() is message().
class StudioVoiceError : public Error {
 public:
  enum class Kind { usageLimit, account, protocolVersion, connection, provider, busyThread };

  // `retryAt` only counts for usageLimit; an empty one is no retry time.
  explicit StudioVoiceError(Kind kind, std::optional<std::string> retryAt = std::nullopt);

  Kind kind() const { return kind_; }
  const std::optional<std::string>& retryAt() const { return retryAt_; }
  const std::string& message() const { return message_; }

  // The case a failure of Codex's realtime voice names in its message (the
  // app-server's error answer or realtime error), by plain substrings of the
  // lower-cased message, the first rule that matches: a usage limit (with
  // the time the message ends with, "… Try again at 3:05 PM."), the account
  // (also 401, 403, 429, quota, rate limit), the protocol version (an
  // invalid request, unknown variant, missing method or field), the
  // connection (the realtime WebSocket or sideband, TLS, DNS), else the
  // provider. Never busyThread.
  static StudioVoiceError classify(std::string_view message);

  // The retry time inside a usage-limit message: the `length` bytes at
  // `offset` (where the classifier's pattern matched), without a leading
  // "try again at" and its white space (any case), trimmed of spaces and
  // full stops. May be empty.
  static std::string retryAtText(std::string_view message, std::size_t offset, std::size_t length);

  friend bool operator==(const StudioVoiceError& a, const StudioVoiceError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::usageLimit || a.retryAt_ == b.retryAt_);
  }

 private:
  Kind kind_;
  std::optional<std::string> retryAt_;
  std::string message_;
};

// Why a thread that another Codex client holds cannot take a message now.
// what() is the text shown to the user.
class StudioWriterConflict : public Error {
 public:
  enum class Kind { unfinished, retained, interrupted, unknown, waiting, unavailable, differentDirectory, missing };

  explicit StudioWriterConflict(Kind kind);
  Kind kind() const { return kind_; }

  friend bool operator==(const StudioWriterConflict& a, const StudioWriterConflict& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Tests on Codex's error answers (code and message); messages are compared
// lower-cased, by plain substrings.
namespace StudioErrors {

// The thread is written by another client right now.
bool isActiveWriterError(std::int64_t code, std::string_view message);
// The same for any failure: only a StudioCLIError can say so.
bool isActiveWriterError(const std::exception_ptr& failure);
bool isMissingThreadError(std::int64_t code, std::string_view message);
bool isNoActiveTurnError(std::string_view message);
bool isTurnAlreadyActiveError(std::string_view message);
// A steer or interrupt named a turn that is no longer the active one.
bool isTurnMismatchError(std::string_view message);
bool isNotSteerableError(std::string_view message);

// The app-server does not know `method`: -32601, or the -32600 "Invalid
// request: unknown variant `<method>`, expected one of …" that the
// app-server sends for a method it cannot even parse. Wherever a caller falls
// back on a missing method, this is the test.
bool isMethodNotFound(std::int64_t code, std::string_view message, std::string_view method);
bool isMethodNotFound(const StudioCLIError& error, std::string_view method);

}  // namespace StudioErrors

}  // namespace hx
