#include "remote/app/chat_lifecycle.h"

#include "platform/power/system_power.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

ChatLifecycle::ChatLifecycle(ProjectChatClient& chat, SystemPower& power)
    : chat_(chat), power_(power) {
  power_.onWillSleep = [this] { chat_.background().willSuspendInBackground(); };
  power_.onDidWake = [this] {
    chat_.background().willEnterForeground();
    if (!shown_) chat_.background().didEnterBackground();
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
    chat_.background().willEnterForeground();
  } else {
    chat_.background().didEnterBackground();
  }
}

}  // namespace hx
