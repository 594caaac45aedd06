#pragma once

#include <QMainWindow>

#include "remote/app/remote_view_models.h"

class QLabel;
class QScrollArea;

namespace hx {

// The chosen computer's chat: the connection's status line, the notice under
// it, and the conversation area below. It draws a ChatWindowView; it asks
// nothing of the model itself.
class ChatWindow : public QMainWindow {
 public:
  explicit ChatWindow(QWidget* parent = nullptr);

  void present(const ChatWindowView& view);
  const ChatWindowView& view() const { return view_; }
  // Where the conversation's own widgets go.
  QScrollArea* conversation() const { return conversation_; }

 private:
  ChatWindowView view_;
  QLabel* status_;
  QLabel* notice_;
  QScrollArea* conversation_;
};

}  // namespace hx
