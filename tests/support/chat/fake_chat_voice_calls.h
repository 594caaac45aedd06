#pragma once

// The voice calls the chat host sees: a table the test fills, and every call
// ended, with its reason, in order.

#include <algorithm>
#include <functional>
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

  std::vector<ChatCall> table;
  std::vector<Ended> ended;
  // Runs inside endCall, to look at the host at that moment.
  std::function<void(const Uuid&, const std::string&)> onEnd;
};

}  // namespace hx::test
