#include "host/app/unavailable_parts.h"

#include "platform/runtime/log.h"

namespace hx {

void LoggedPermissionGuide::show(Page page) {
  static const Logger guideLog("app");
  guideLog.warning(page == Page::screenRecording
                  ? "Halvix cannot see the screen: no X display is reachable through DISPLAY"
                  : "Halvix cannot inject input: the X server offers no XTEST extension");
}

}  // namespace hx
