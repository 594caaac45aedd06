#include "host/codex/cli/studio_desktop_delivery.h"

namespace hx {

std::string_view StudioDesktopDelivery::message() const {
  struct Text {
    std::string_view operator()(const Submitted&) const { return "Message sent. Reply will appear here."; }
    std::string_view operator()(const Uncertain&) const { return "Delivery unconfirmed. Refresh to check."; }
    std::string_view operator()(const Recorded&) const { return "Delivery recorded. Refresh to check."; }
  };
  return std::visit(Text{}, value);
}

}  // namespace hx
