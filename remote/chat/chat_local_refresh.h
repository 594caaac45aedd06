#pragma once

// The in-process connection's refresh: while packets go to the owner's
// sender, the chat on screen is asked for anew every 10 s, or every 25 s
// while the computer streams the turns itself. It ends for good once the
// sender is cleared or the client is no longer ready; only a new in-process
// connection starts it again.
//
// Owns only its task. Lives on the client's loop.

#include <functional>
#include <memory>
#include <optional>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

class ChatLocalRefresh {
 public:
  static constexpr Seconds kInterval{10};
  static constexpr Seconds kLiveStreamInterval{25};

  struct Link {
    // Packets still go to the in-process sender and the client is ready.
    std::function<bool()> active;
    std::function<bool()> liveStream;
    // The chat on screen asked for anew.
    std::function<void()> refresh;
  };

  ChatLocalRefresh(EventLoop& loop, Link link);
  ~ChatLocalRefresh();
  ChatLocalRefresh(const ChatLocalRefresh&) = delete;
  ChatLocalRefresh& operator=(const ChatLocalRefresh&) = delete;

  // Starts the refresh anew, ending one still running.
  void start();
  void stop();

 private:
  friend struct ChatLocalRefreshTestAccess;

  static Task<void> run(std::weak_ptr<ChatLocalRefresh*> refresh);

  EventLoop& loop_;
  Link link_;
  std::optional<TaskHandle> task_;
  // Held weakly by the task: it acts only while this lives.
  std::shared_ptr<ChatLocalRefresh*> self_ = std::make_shared<ChatLocalRefresh*>(this);
};

}  // namespace hx
