#pragma once

// The result of sending a device's message through a per-request Codex
// client: the thread and turn it reached, the reply text, and, for a thread
// the Codex desktop app owns, where the message went.

#include <optional>
#include <string>
#include <string_view>

#include "host/codex/cli/studio_desktop_delivery.h"

namespace hx {

struct StudioCLIResult {
  std::optional<std::string> thread;
  std::optional<std::string> turnID;
  std::string text;
  bool success = false;
  bool desktopBusy = false;
  std::optional<StudioDesktopDelivery> desktopDelivery;

  // The sentence of the delivery outcome, absent without one.
  std::optional<std::string_view> deliveryMessage() const {
    if (!desktopDelivery) return std::nullopt;
    return desktopDelivery->message();
  }

  friend bool operator==(const StudioCLIResult&, const StudioCLIResult&) = default;
};

}  // namespace hx
