#pragma once

#include <memory>

#include "core/codec/uuid.h"
#include "core/protocol/clipboard_stream_receiver.h"
#include "host/clipboard/mac_clipboard_stream.h"

namespace hx {

// The incoming transfer of a MacClipboardStream: its id and the receiver
// that writes its files (and removes them unless they were kept).
struct MacClipboardStream::Inbound {
  Uuid id;
  std::unique_ptr<ClipboardStreamReceiver> receiver;
};

}  // namespace hx
