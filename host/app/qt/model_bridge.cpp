#include "host/app/qt/model_bridge.h"

#include "core/media/device_icon.h"
#include "host/app/host_program.h"
#include "host/app/remote_unlock_settings.h"
#include "host/codex/server/codex_shared_server_manager.h"
#include "host/model/host_model.h"
#include "platform/runtime/computer_name.h"
#include "platform/runtime/run_on.h"

namespace hx {

ModelBridge::ModelBridge(EventLoop& loop, HostProgram& program) : loop_(loop), program_(program) {}

ModelBridge::~ModelBridge() { detach(); }

void ModelBridge::attach() {
  if (attached_) return;
  attached_ = true;
  loop_.post([this] {
    // The name is a file read: it is made here, never on the GUI thread.
    computerName_ = computerName();
    // So is the machine's model, which the overview's icon shows; it is
    // worked out once per process, here.
    DeviceIcon::localModel();
    auto& model = program_.model();
    snapshot_ = model.snapshot();
    observation_ = model.observe([this](const HostSnapshot& now) {
      snapshot_ = now;
      publish();
    });
    program_.codex().onChanged = [this] { publish(); };
    program_.remoteUnlock().listen([this, alive = std::weak_ptr<void>(observation_)](const RemoteUnlockShown&,
                                                                                     const RemoteUnlockShown&) {
      if (!alive.expired()) publish();
    });
    // The model shows its guide from the loop; the dialog lives here.
    program_.routePermissionGuide([this](PermissionGuide::Page page) {
      QMetaObject::invokeMethod(
          this, [this, page] { if (onPermissionGuide) onPermissionGuide(page); }, Qt::QueuedConnection);
    });
    publish();
  });
}

void ModelBridge::detach() {
  if (!attached_ || detached_) return;
  detached_ = true;
  runOnAndWait(loop_, [this] {
    observation_.reset();
    program_.codex().onChanged = nullptr;
    program_.routePermissionGuide(nullptr);
  });
}

void ModelBridge::post(std::function<void(HostProgram&)> action) {
  if (!attached_ || detached_) return;
  // What an action changed outside the model (settings kept beside it)
  // shows with the next state.
  loop_.post([this, action = std::move(action)] {
    action(program_);
    publish();
  });
}

void ModelBridge::publish() {
  const auto& codex = program_.codex();
  HostViewState state{.host = snapshot_,
                      .sync = codex.status(),
                      .restartingDesktop = codex.isRestartingDesktop(),
                      .computerName = computerName_,
                      .defaultServiceAddress = program_.defaultServiceAddress(),
                      .voiceProvider = program_.voiceProvider(),
                      .remoteUnlock = program_.remoteUnlock().shown()};
  if (!mailbox_.put(std::move(state))) return;
  // The bridge outlives every delivery posted here: detach() ends the
  // observers before the bridge goes, and Qt drops events of a deleted
  // object.
  QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
}

void ModelBridge::deliver() {
  std::optional<HostViewState> state = mailbox_.take();
  if (!state || (current_ && *current_ == *state)) return;
  current_ = std::move(state);
  for (const auto& listener : listeners_) listener(*current_);
}

}  // namespace hx
