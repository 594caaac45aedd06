#pragma once

#include <QWidget>
#include <functional>

#include "remote/app/remote_view_models.h"

class QLabel;
class QPushButton;

namespace hx {

// The chat window's call controls: the call's state ("Calling…", "In
// call"), the button that places a call and the one that hangs it up. It
// draws a ChatCallView and hands the two buttons to its callbacks.
class ChatCallBar : public QWidget {
 public:
  explicit ChatCallBar(QWidget* parent = nullptr);

  void present(const ChatCallView& view);
  std::function<void()> onDial;
  std::function<void()> onHangUp;

 private:
  QLabel* state_;
  QPushButton* dial_;
  QPushButton* hangUp_;
};

}  // namespace hx
