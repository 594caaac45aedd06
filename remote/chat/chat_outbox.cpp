#include "remote/chat/chat_outbox.h"

#include <algorithm>

namespace hx {

void ChatOutbox::remove(const Uuid& request) {
  std::erase_if(packets_, [&](const ChatPacket& queued) { return queued.request == request; });
}

void ChatOutbox::rememberPosted(const Uuid& lineID, const std::string& text) {
  posted_.emplace_back(lineID, text);
  if (posted_.size() <= kPostedTextsLimit) return;
  // The oldest other text goes.
  const auto oldest =
      std::ranges::find_if(posted_, [&](const auto& entry) { return entry.first != lineID; });
  posted_.erase(oldest);
}

std::optional<std::string> ChatOutbox::takePosted(const Uuid& lineID) {
  const auto entry = std::ranges::find(posted_, lineID, &PostedText::first);
  if (entry == posted_.end()) return std::nullopt;
  std::optional<std::string> text = std::move(entry->second);
  posted_.erase(entry);
  return text;
}

}  // namespace hx
