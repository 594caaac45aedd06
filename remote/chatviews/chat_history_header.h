#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "remote/gitviews/chat_view_client.h"

namespace hx {

// "Load older" above the selected room's lines while the client has older
// history for it; the press only asks the client, and the button stays until
// the client says there is no more.
class ChatHistoryHeader {
 public:
  static constexpr std::string_view loadOlderTitle = "Load older";

  explicit ChatHistoryHeader(std::shared_ptr<ChatViewClient> chat);
  ChatHistoryHeader(const ChatHistoryHeader&) = delete;
  ChatHistoryHeader& operator=(const ChatHistoryHeader&) = delete;

  // Called after each change of the client.
  std::function<void()> onChange;

  bool showsLoadOlder() const;
  void loadOlder();

 private:
  std::shared_ptr<ChatViewClient> chat_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
