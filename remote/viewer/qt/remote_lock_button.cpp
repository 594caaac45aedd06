#include "remote/viewer/qt/remote_lock_button.h"

#include <QIcon>

namespace hx {

RemoteLockButton::RemoteLockButton(QWidget* parent) : QToolButton(parent) {
  setText(kTitle);
  setObjectName(kTitle);
  setAccessibleName(kTitle);
  setIcon(QIcon::fromTheme("system-lock-screen"));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setFocusPolicy(Qt::NoFocus);
  hide();
  connect(this, &QToolButton::clicked, this, [this] {
    if (onLock) onLock();
  });
}

}  // namespace hx
