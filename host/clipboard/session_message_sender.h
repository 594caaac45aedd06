#pragma once

#include "core/protocol/session_message.h"

namespace hx {

// Where a desktop session's services send their session messages: the
// session's WebRTC connection implements it. A send returns nothing and
// throws nothing; a message the session cannot take (too large, queue full)
// is dropped there.
class SessionMessageSender {
 public:
  virtual ~SessionMessageSender() = default;
  // `pointer` picks the pointer channel; the clipboard's messages go with false.
  virtual void send(const SessionMessage& message, bool pointer) = 0;
};

}  // namespace hx
