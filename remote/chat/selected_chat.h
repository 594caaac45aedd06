#pragma once

// The chat the person has selected, as the client's parts are told it.

#include <optional>
#include <string>

#include "core/codec/uuid.h"

namespace hx {

struct SelectedChat {
  std::optional<Uuid> room;
  std::optional<std::string> project;
  std::optional<std::string> thread;
};

}  // namespace hx
