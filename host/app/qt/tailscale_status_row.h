#pragma once

#include <QWidget>

#include <functional>

#include "host/app/tailscale_status_row_model.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace hx {

// The colour of a role in `palette`.
QColor tailscaleColor(TailscaleColor color, const QPalette& palette);
// The symbol of the Tailscale views in its colour role, `size` pixels high.
QPixmap tailscaleSymbol(const std::string& symbol, TailscaleColor color, int size, const QPalette& palette);

// Whether Tailscale is up on this machine, with its address, a refresh
// button and, while it is down, "Get Tailscale" and (given a guide) "Setup".
class TailscaleStatusRow : public QWidget {
 public:
  // `refresh` asks the model to look for Tailscale again; `showGuide` may be
  // empty, and then no "Setup" is offered.
  TailscaleStatusRow(std::function<void()> refresh, std::function<void()> showGuide, QWidget* parent = nullptr);

  void setStatus(const TailscaleStatus& status);

 private:
  std::function<void()> refresh_;
  std::function<void()> showGuide_;
  std::optional<TailscaleStatusRowModel> shown_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* address_ = nullptr;
  QLabel* interface_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* ready_ = nullptr;
  QWidget* buttons_ = nullptr;
  QPushButton* getTailscale_ = nullptr;
  QPushButton* setup_ = nullptr;
  QToolButton* refreshButton_ = nullptr;
};

}  // namespace hx
