#pragma once

// The voice calls of project chat as the chat host sees them: it reads who
// takes part in each call and ends calls whose devices went away. The voice
// code owns the calls and implements this; without it there are none.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"

namespace hx::chat {
class ProjectChatHost;
}

namespace hx {

struct ChatCall {
  Uuid id;
  // The room the call belongs to.
  Uuid room;
  // The device that placed the call, and the device that carries its audio.
  std::string origin;
  std::string phone;
  // When the call was connected; none while it is still being set up.
  std::optional<WallTime> connected;

  friend bool operator==(const ChatCall&, const ChatCall&) = default;
};

class ChatVoiceCalls {
 public:
  virtual ~ChatVoiceCalls() = default;

  // The chat host that owns this voice side, handed over once it is made:
  // its rooms, devices and catalog, and the way packets and lines go out.
  virtual void bindHost(std::weak_ptr<chat::ProjectChatHost> /*host*/) {}

  // Every current call, in no set order.
  virtual std::vector<ChatCall> calls() const = 0;
  // Ends the call and tells its devices why; an unknown id does nothing.
  virtual void endCall(const Uuid& callID, const std::string& reason) = 0;
  // A voice packet of a device ("dial", "offer", "voiceICE", "connected",
  // "callStatus", "end"); the voice side answers it.
  virtual void handlePacket(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  // Text typed into the room of a call: true when the call's realtime side is
  // ready and took it as the user's words.
  virtual bool sendUserText(const Uuid& /*callID*/, const std::string& /*text*/) { return false; }
};

}  // namespace hx
