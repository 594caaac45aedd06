#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace hx {

// The toast: its text in a capsule with a shadow, 12 points below the top
// edge of the widget it covers, centred; a click dismisses it. Hidden
// without a message.
class ChatToastOverlay : public QWidget {
 public:
  // `covered` is the view the toast sits over (its parent); `tap` runs on a
  // click (its owner posts it to the model's loop).
  ChatToastOverlay(QWidget* covered, std::function<void()> tap);

  void setMessage(const std::optional<std::string>& message);
  QString text() const { return text_; }

  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place();

  std::function<void()> tap_;
  QString text_;
};

}  // namespace hx
