#pragma once

// The texts sent and not answered by the computer yet, each packet kept
// until the computer's "ack" or "rejected" and sent again on every new
// channel, and the texts kept for putting a rejected one back into the
// composer. Plain state, no loop of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"

namespace hx {

class ChatOutbox {
 public:
  // Texts sent and not answered by the computer yet; more wait in the composer.
  static constexpr std::size_t kLimit = 32;
  // Sent texts kept for putting a rejected one back into the composer.
  static constexpr std::size_t kPostedTextsLimit = 32;

  using PostedText = std::pair<Uuid, std::string>;

  // Oldest first.
  const std::vector<ChatPacket>& packets() const { return packets_; }
  bool empty() const { return packets_.empty(); }
  bool full() const { return packets_.size() >= kLimit; }
  void add(ChatPacket packet) { packets_.push_back(std::move(packet)); }
  // The computer answered the request: its packets go.
  void remove(const Uuid& request);
  // The connection went: what it did not answer is not sent again.
  void clear() { packets_.clear(); }

  // Oldest first.
  const std::vector<PostedText>& postedTexts() const { return posted_; }
  // Keeps the text of a sent line; beyond the limit the oldest other goes.
  void rememberPosted(const Uuid& lineID, const std::string& text);
  // The line's text, which is no longer kept; none when it was not.
  std::optional<std::string> takePosted(const Uuid& lineID);

 private:
  std::vector<ChatPacket> packets_;
  std::vector<PostedText> posted_;
};

}  // namespace hx
