#pragma once

// What a delivery carries to hand a message to a thread's server-side queue
// when another writer holds the thread: the message's id and the receipts
// that keep one message from being handed over twice.

#include <memory>

#include "core/codec/uuid.h"
#include "host/codex/cli/studio_desktop_receipts.h"

namespace hx {

struct StudioDesktopContinuation {
  // The client's id of the message; on the wire in upper case.
  Uuid messageID;
  std::shared_ptr<StudioDesktopReceipts> receipts;
};

}  // namespace hx
