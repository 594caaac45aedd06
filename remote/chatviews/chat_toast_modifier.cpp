#include "remote/chatviews/chat_toast_modifier.h"

#include <utility>

namespace hx {

ChatToastModifier::ChatToastModifier(EventLoop& loop, std::shared_ptr<ChatViewClient> chat)
    : loop_(loop), chat_(std::move(chat)) {
  observation_ = chat_->observe([this] { clientChanged(); });
  clientChanged();
}

ChatToastModifier::~ChatToastModifier() = default;

void ChatToastModifier::tap() {
  dismissal_.cancel();
  chat_->setToast(std::nullopt);
}

void ChatToastModifier::clientChanged() {
  std::optional<std::string> now = chat_->toast();
  if (now == shown_) return;
  shown_ = std::move(now);
  dismissal_.cancel();
  if (shown_) dismissal_ = loop_.runAfter(shownFor, [this] { chat_->setToast(std::nullopt); });
  if (onChange) onChange();
}

}  // namespace hx
