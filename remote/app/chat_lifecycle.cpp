#include "remote/app/chat_lifecycle.h"

#include "platform/power/system_power.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

ChatLifecycle::ChatLifecycle(ProjectChatClient& chat, SystemPower& power)
    : chat_(chat), power_(power) {
  power_.onWillSleep = [this] { chat_.willSuspendInBackground(); };
  power_.onDidWake = [this] {
    chat_.willEnterForeground();
    if (!shown_) chat_.didEnterBackground();
  };
}

ChatLifecycle::~ChatLifecycle() {
  power_.onWillSleep = nullptr;
  power_.onDidWake = nullptr;
}

void ChatLifecycle::windowsShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (shown) {
    chat_.willEnterForeground();
  } else {
    chat_.didEnterBackground();
  }
}

}  // namespace hx
