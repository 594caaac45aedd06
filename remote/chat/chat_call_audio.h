#pragma once

// What carries a call's audio on this device. The chat client knows a call
// only as packets and texts; whoever owns the microphone and the speaker
// learns from it what the host says about the current call and when the
// person hangs up here.

#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"

namespace hx {

class ChatCallAudio {
 public:
  virtual ~ChatCallAudio() = default;
  // A host call event the client accepted for the current call, or one of
  // the host's candidates for it ("voiceICE"), on the client's loop.
  virtual void phoneEvent(const ChatPacket& packet) = 0;
  // `call` ended on this device: the person hung up (the "end" packet has
  // gone out) or the connection to the computer it ran on was torn down.
  virtual void localHangup(const Uuid& call) = 0;
};

}  // namespace hx
