#include "remote/gitviews/chat_view_client.h"

#include <utility>

namespace hx {

std::shared_ptr<void> ChatViewClient::observe(std::function<void()> observer) {
  auto token = std::make_shared<std::function<void()>>(std::move(observer));
  observers_.push_back(token);
  return token;
}

Task<void> ChatViewClient::openAttachment(Uuid /*line*/) { co_return; }

void ChatViewClient::changed() {
  std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
  // An observer may add or drop observers: run over a copy.
  const auto current = observers_;
  for (const auto& weak : current) {
    if (auto observer = weak.lock()) (*observer)();
  }
}

}  // namespace hx
