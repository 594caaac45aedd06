#include "remote/app/qt/remote_bridge.h"

#include "platform/runtime/run_on.h"
#include "remote/app/remote_model.h"
#include "remote/app/remote_program.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

RemoteBridge::RemoteBridge(EventLoop& loop, RemoteProgram& program)
    : loop_(loop), program_(program) {}

RemoteBridge::~RemoteBridge() { detach(); }

void RemoteBridge::attach() {
  if (attached_) return;
  attached_ = true;
  loop_.post([this] {
    auto& model = program_.model();
    observation_ = model.observe([this](const RemoteSnapshot& now) { publish(now); });
    publish(model.snapshot());
    program_.chat().onBackgroundCodexEvent = [this](const std::string& title,
                                                    const std::string& body) {
      QMetaObject::invokeMethod(
          this,
          [this, title, body] {
            if (noticeListener_) noticeListener_(title, body);
          },
          Qt::QueuedConnection);
    };
  });
}

void RemoteBridge::detach() {
  if (!attached_ || detached_) return;
  detached_ = true;
  runOnAndWait(loop_, [this] {
    observation_.reset();
    program_.chat().onBackgroundCodexEvent = nullptr;
  });
}

void RemoteBridge::post(std::function<void(RemoteProgram&)> request) {
  if (!attached_ || detached_) return;
  loop_.post([this, request = std::move(request)] { request(program_); });
}

void RemoteBridge::publish(const RemoteSnapshot& snapshot) {
  if (!mailbox_.put(snapshot)) return;
  // The bridge outlives every delivery posted here: detach() ends the
  // observer before the bridge goes, and Qt drops events of a deleted object.
  QMetaObject::invokeMethod(
      this, [this] { deliver(); }, Qt::QueuedConnection);
}

void RemoteBridge::deliver() {
  std::optional<RemoteSnapshot> snapshot = mailbox_.take();
  if (!snapshot || (current_ && *current_ == *snapshot)) return;
  current_ = std::move(snapshot);
  for (const auto& listener : listeners_) listener(*current_);
}

}  // namespace hx
