#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx {

// The client's toast over the chat screen: each new text shows for 2.5 s on
// the loop's clock and is then cleared, or at once on a tap. The same text
// set again keeps its first deadline; a toast that went early (a tap, the
// client, or this view closing) leaves nothing behind to clear a later one.
class ChatToastModifier {
 public:
  static constexpr Seconds shownFor{2.5};

  ChatToastModifier(EventLoop& loop, std::shared_ptr<ChatViewClient> chat);
  ~ChatToastModifier();
  ChatToastModifier(const ChatToastModifier&) = delete;
  ChatToastModifier& operator=(const ChatToastModifier&) = delete;

  // Called after each change of message().
  std::function<void()> onChange;

  // The text shown; none: no toast.
  const std::optional<std::string>& message() const { return shown_; }
  void tap();

 private:
  void clientChanged();

  EventLoop& loop_;
  std::shared_ptr<ChatViewClient> chat_;
  std::optional<std::string> shown_;
  Timer dismissal_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
