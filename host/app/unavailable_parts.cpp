#include "host/app/unavailable_parts.h"

#include "host/app/permission_rows.h"
#include "platform/runtime/log.h"

namespace hx {

void RoutedPermissionGuide::show(Page page) {
  if (route) {
    route(page);
    return;
  }
  // Without windows the guide is printed where the console's user reads it.
  static const Logger guideLog("app");
  const auto content = PermissionGuideContent::of(
      page == Page::screenRecording ? PermissionKind::screenRecording : PermissionKind::accessibility,
      RemoteUnlockSetup::installedModule(), processDesktopBackend());
  guideLog.warning(content.title + ": " + content.instruction + " " + content.nextStep);
}

}  // namespace hx
