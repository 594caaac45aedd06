#pragma once

// A model-settings request the chat host turns down before Codex sees it
// ("Saving. Try again.", "Open a project chat first."). what() is the text
// the device shows.

#include "core/base/error.h"

namespace hx::chat {

class ModelRequestError : public Error {
 public:
  using Error::Error;
};

}  // namespace hx::chat
