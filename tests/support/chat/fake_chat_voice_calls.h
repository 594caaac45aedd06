#pragma once

// The voice calls the chat host sees: a table the test fills, and every call
// ended, with its reason, in order.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/chat/chat_voice_calls.h"

namespace hx::test {

class FakeChatVoiceCalls final : public ChatVoiceCalls {
 public:
  struct Ended {
    Uuid callID;
    std::string reason;
    friend bool operator==(const Ended&, const Ended&) = default;
  };

  std::vector<ChatCall> calls() const override { return table; }
  void endCall(const Uuid& callID, const std::string& reason) override {
    const auto it = std::ranges::find(table, callID, &ChatCall::id);
    if (it == table.end()) return;
    table.erase(it);
    ended.push_back({callID, reason});
    if (onEnd) onEnd(callID, reason);
  }

  void handlePacket(const ChatPacket& packet, const std::string& deviceID) override {
    packets.push_back(packet.kind + " " + deviceID);
  }
  bool sendUserText(const Uuid& callID, const std::string& text) override {
    texts.push_back(text);
    return takesText.contains(callID);
  }

  std::vector<ChatCall> table;
  // Voice packets handed over ("dial D1"), texts offered to calls, and the
  // calls whose realtime side takes text.
  std::vector<std::string> packets;
  std::vector<std::string> texts;
  std::set<Uuid> takesText;
  std::vector<Ended> ended;
  // Runs inside endCall, to look at the host at that moment.
  std::function<void(const Uuid&, const std::string&)> onEnd;
};

}  // namespace hx::test
