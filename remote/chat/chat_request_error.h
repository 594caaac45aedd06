#pragma once

// What a request the device makes of the computer (git, the model's
// configuration) fails with, and the texts such failures share; what() is
// the text the person sees.

#include <string>

#include "core/base/error.h"

namespace hx {

class ChatRequestError : public Error {
 public:
  static constexpr const char* kConnectToYourMac = "Connect to your computer.";
  static constexpr const char* kUpdateHost = "Update Halvix Host.";

  explicit ChatRequestError(const std::string& message) : Error(message) {}
  std::string message() const { return what(); }
};

}  // namespace hx
