#pragma once

#include <string>

#include "core/base/error.h"

namespace hx {

// A refusal or failure of the git service, worded for the person at the
// device: what() is the whole text the device shows.
class StudioGitFailure : public Error {
 public:
  explicit StudioGitFailure(const std::string& message) : Error(message) {}
  std::string message() const { return what(); }
};

}  // namespace hx
