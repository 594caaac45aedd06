#include <optional>
#include <utility>

#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"
#include "remote/app/remote_model.h"
#include "remote/app/remote_program.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {

void RemoteWindow::wireConversation() {
  // The desktop's settings are read once, on the GUI thread, when the
  // window opens.
  reduceMotion_ = ViewStyle::reduceMotion(std::nullopt);
  const ColorScheme scheme = ViewStyle::current();
  chat_->postToConversation = [this](std::function<void(ChatConversation&)> action) {
    bridge_.post([action = std::move(action)](RemoteProgram& program) {
      if (ChatConversation* conversation = program.model().conversation()) action(*conversation);
    });
  };
  chat_->postToConversation(
      [scheme](ChatConversation& conversation) { conversation.setColorScheme(scheme); });
}

}  // namespace hx
