#pragma once

#include <string>

#include "core/codec/uuid.h"

namespace hx {

// One chat's workspace on one host: what a pending git request, a file to
// send or an attachment to open belongs to. Never encoded.
struct ChatWorkspaceScope {
  // The host the chat belongs to.
  std::string host;
  std::string project;
  Uuid room;
  friend bool operator==(const ChatWorkspaceScope&, const ChatWorkspaceScope&) = default;
};

}  // namespace hx
