#pragma once

#include <QWidget>
#include <functional>

class QPushButton;

namespace hx {

// The history's header: the plain "Load older" button while the header
// offers it, nothing otherwise.
class ChatHistoryHeaderWidget : public QWidget {
 public:
  // `loadOlder` runs on the press (its owner posts it to the model's loop).
  explicit ChatHistoryHeaderWidget(std::function<void()> loadOlder, QWidget* parent = nullptr);

  void setShowsLoadOlder(bool shows);
  QPushButton* button() const { return button_; }

 private:
  QPushButton* button_;
};

}  // namespace hx
