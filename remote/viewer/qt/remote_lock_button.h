#pragma once

#include <QToolButton>

#include <functional>

namespace hx {

// "Lock computer" in the viewer's toolbar, with a lock: shown only while the
// computer offers remote unlock (and so locking from here).
class RemoteLockButton : public QToolButton {
 public:
  static constexpr const char* kTitle = "Lock computer";

  explicit RemoteLockButton(QWidget* parent);

  std::function<void()> onLock;
};

}  // namespace hx
