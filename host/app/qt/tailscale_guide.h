#pragma once

#include <QDialog>

#include <functional>
#include <optional>

#include "host/app/tailscale_guide_model.h"

class QFormLayout;
class QLabel;
class QPushButton;

namespace hx {

// The Tailscale guide: the current status, three setup steps and the ways
// to get Tailscale; "Done" (the Return key) closes it. It asks the model to
// look for Tailscale each time it is shown and on each "Check again".
class TailscaleGuide : public QDialog {
 public:
  explicit TailscaleGuide(std::function<void()> refresh, QWidget* parent = nullptr);

  void setStatus(const TailscaleStatus& status);
  QPushButton* doneButton() const { return done_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<void()> refresh_;
  std::optional<TailscaleGuideModel> shown_;
  QFormLayout* status_ = nullptr;
  QLabel* stateSymbol_ = nullptr;
  QLabel* state_ = nullptr;
  QPushButton* done_ = nullptr;
};

}  // namespace hx
