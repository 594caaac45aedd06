#pragma once

#include <QToolButton>

#include <functional>

#include "host/app/network_status_bar_model.h"

class QFrame;
class QTimer;
class QVBoxLayout;

namespace hx {

// The network status bar: four signal bars and the quality title on a flat
// button, with a details panel (a popup) that opens while the pointer rests
// on the bar and closes 0.35 s after it left bar and panel; a click
// toggles it. It draws the snapshots it is given and never asks the model.
class NetworkStatusBar : public QToolButton {
 public:
  using Clock = std::function<MonotonicTime()>;
  explicit NetworkStatusBar(QWidget* parent = nullptr, Clock clock = MonotonicClock::now);
  ~NetworkStatusBar() override;

  void setSnapshot(const NetworkStatusSnapshot& snapshot);
  // The details panel, for whoever places or inspects it.
  QFrame* panel() const { return panel_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The pointer is at `global`: inside bar or panel, or outside both.
  void pointerMoved(QPoint global);
  // Makes the panel and the close timer follow the view-model.
  void sync();
  void fillPanel();

  Clock clock_;
  NetworkStatusBarModel model_;
  NetworkStatusSnapshot snapshot_;
  QFrame* panel_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QTimer* dismissal_ = nullptr;
  bool syncing_ = false;
  bool pointerInside_ = false;
};

}  // namespace hx
