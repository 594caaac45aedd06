#include "remote/chatviews/chat_history_header.h"

#include <utility>

namespace hx {

ChatHistoryHeader::ChatHistoryHeader(std::shared_ptr<ChatViewClient> chat)
    : chat_(std::move(chat)), observation_(chat_->observe([this] {
        if (onChange) onChange();
      })) {}

bool ChatHistoryHeader::showsLoadOlder() const {
  return chat_->room().has_value() && chat_->hasOlderHistory();
}

void ChatHistoryHeader::loadOlder() { chat_->loadOlderHistory(); }

}  // namespace hx
