#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/app/host_view_models.h"
#include "host/model/permission_guide.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/latest_value_mailbox.h"

namespace hx {

class HostProgram;

// The one way between the widgets (GUI thread) and the host program (its
// loop thread). Observers on the loop copy what the views need into a
// mailbox and post one delivery to the GUI thread: the newest state wins, so
// a busy GUI thread never slows the loop. Actions go the other way by
// `post`. The widgets never touch the model's objects and never wait for the
// loop.
class ModelBridge : public QObject {
 public:
  using Listener = std::function<void(const HostViewState&)>;

  // Lives on the GUI thread; `program` must outlive `detach()`.
  ModelBridge(EventLoop& loop, HostProgram& program);
  ~ModelBridge() override;

  // Starts observing the model and the Codex upkeep (on the loop).
  void attach();
  // Ends the observation on the loop and waits for it; nothing is posted to
  // the loop afterwards. Call before the program goes.
  void detach();

  // Runs `action` on the loop, unawaited.
  void post(std::function<void(HostProgram&)> action);

  // Called on the GUI thread when the model shows its permission guide.
  std::function<void(PermissionGuide::Page)> onPermissionGuide;

  // Called on the GUI thread with each state delivered.
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }
  const std::optional<HostViewState>& current() const { return current_; }

 private:
  void publish();  // loop thread
  void deliver();  // GUI thread

  EventLoop& loop_;
  HostProgram& program_;
  bool attached_ = false;
  bool detached_ = false;
  std::vector<Listener> listeners_;
  std::optional<HostViewState> current_;

  // Loop thread only.
  std::shared_ptr<void> observation_;
  std::optional<std::string> computerName_;
  HostSnapshot snapshot_;

  LatestValueMailbox<HostViewState> mailbox_;
};

}  // namespace hx
