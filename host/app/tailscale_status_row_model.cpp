#include "host/app/tailscale_status_row_model.h"

namespace hx {

TailscaleStatusRowModel TailscaleStatusRowModel::of(const TailscaleStatus& status, bool hasGuide) {
  TailscaleStatusRowModel row;
  // Activity alone decides: an active tunnel without an address still reads
  // "Network ready", with the sign-in hint below.
  row.symbol = status.isActive ? "checkmark.shield.fill" : "network.badge.shield.half.filled";
  row.symbolColor = status.isActive ? TailscaleColor::green : TailscaleColor::secondary;
  row.title = status.isActive ? "Network ready" : "Network";
  row.address = status.displayAddress();
  if (row.address) {
    row.interfaceName = status.interfaceName;
  } else {
    row.hint = "Sign in on both devices.";
  }
  if (status.isActive) {
    row.readyText = "Direct connection is ready.";
  } else {
    row.showsGetTailscale = true;
    row.showsSetup = hasGuide;
  }
  return row;
}

}  // namespace hx
