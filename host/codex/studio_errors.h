#pragma once

// The errors in which the Codex transports report what went wrong.

#include <cstdint>
#include <string>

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

}  // namespace hx
