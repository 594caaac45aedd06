#pragma once

#include <QToolButton>

namespace hx {

// The toolbar button that switches a diff between wrapped lines and
// scrolling sideways; it shows what pressing it does.
class WrapToggle : public QToolButton {
 public:
  explicit WrapToggle(QWidget* parent = nullptr);
  void setWrapLines(bool wrap);
};

}  // namespace hx
