#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/latest_value_mailbox.h"
#include "remote/app/remote_snapshot.h"

namespace hx {

class RemoteProgram;

// The one way between the widgets (GUI thread) and the remote program (its
// loop thread). An observer on the loop copies the model's snapshot into a
// mailbox and posts one delivery to the GUI thread: the newest state wins.
// Requests go the other way by `post`. The widgets never touch the program's
// objects and never wait for the loop.
class RemoteBridge : public QObject {
 public:
  using Listener = std::function<void(const RemoteSnapshot&)>;
  using NoticeListener = std::function<void(const std::string& title, const std::string& body)>;

  // Lives on the GUI thread; `program` must outlive `detach()`.
  RemoteBridge(EventLoop& loop, RemoteProgram& program);
  ~RemoteBridge() override;

  // Starts observing the model (on the loop).
  void attach();
  // Ends the observation on the loop and waits for it; nothing is posted to
  // the loop afterwards. Call before the program goes.
  void detach();

  // Runs `request` on the loop, unawaited.
  void post(std::function<void(RemoteProgram&)> request);

  // Called on the GUI thread with each snapshot delivered.
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }
  const std::optional<RemoteSnapshot>& current() const { return current_; }
  // Called on the GUI thread with each notice the chat raises while the
  // application is in the background (a reply ready, an approval asked).
  // Set before attach().
  void listenForNotices(NoticeListener listener) { noticeListener_ = std::move(listener); }

 private:
  void publish(const RemoteSnapshot& snapshot);  // loop thread
  void deliver();                                // GUI thread

  EventLoop& loop_;
  RemoteProgram& program_;
  bool attached_ = false;
  bool detached_ = false;
  std::vector<Listener> listeners_;
  NoticeListener noticeListener_;
  std::optional<RemoteSnapshot> current_;

  // Loop thread only.
  std::shared_ptr<void> observation_;

  LatestValueMailbox<RemoteSnapshot> mailbox_;
};

}  // namespace hx
