#include "remote/viewer/qt/desktop_viewer_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "remote/viewer/qt/desktop_video_surface.h"

namespace hx {

DesktopViewerWindow::DesktopViewerWindow(const std::string& computerName, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QString::fromStdString(computerName));
  setObjectName("desktopViewer");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  surface_ = new DesktopVideoSurface(this);
  surface_->setMinimumSize(320, 180);
  layout->addWidget(surface_, 1);
  status_ = new QLabel(this);
  status_->setObjectName("viewerStatus");
  status_->setAccessibleName("Connection");
  status_->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(status_);
  resize(960, 570);
}

void DesktopViewerWindow::showStatus(const std::string& text) { status_->setText(QString::fromStdString(text)); }

void DesktopViewerWindow::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

}  // namespace hx
