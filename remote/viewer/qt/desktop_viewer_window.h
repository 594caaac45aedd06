#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace hx {

class DesktopVideoSurface;

// One computer's desktop: the video surface and, under it, the status line
// of its link. It asks nothing of the model itself: its owner feeds the
// surface's sink and the status, and hears when the person closes it.
class DesktopViewerWindow : public QWidget {
 public:
  explicit DesktopViewerWindow(const std::string& computerName, QWidget* parent = nullptr);

  DesktopVideoSurface& surface() { return *surface_; }
  void showStatus(const std::string& text);

  // The person closed the window.
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  DesktopVideoSurface* surface_;
  QLabel* status_;
};

}  // namespace hx
