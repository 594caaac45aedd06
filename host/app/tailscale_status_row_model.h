#pragma once

// What the Tailscale status row shows for a status: a symbol, a title, the
// address (IPv4, else IPv6) with its interface, and which buttons it
// offers. Free of any toolkit.

#include <optional>
#include <string>

#include "core/media/tailscale_status.h"

namespace hx {

// Colour roles of the Tailscale views; the widgets pick the palette's.
enum class TailscaleColor { green, secondary, tertiary };

struct TailscaleStatusRowModel {
  // The symbol's name; the widgets map it to an icon.
  std::string symbol;
  TailscaleColor symbolColor = TailscaleColor::secondary;
  std::string title;
  // Shown with the interface in parentheses when there is an address.
  std::optional<std::string> address;
  std::optional<std::string> interfaceName;
  // "Sign in on both devices." when there is no address.
  std::optional<std::string> hint;
  // "Direct connection is ready." while active; else the buttons.
  std::optional<std::string> readyText;
  bool showsGetTailscale = false;
  bool showsSetup = false;

  // `hasGuide`: the owner gave a callback that shows the guide.
  static TailscaleStatusRowModel of(const TailscaleStatus& status, bool hasGuide);
  friend bool operator==(const TailscaleStatusRowModel&, const TailscaleStatusRowModel&) = default;
};

}  // namespace hx
