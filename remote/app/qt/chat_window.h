#pragma once

#include <QMainWindow>
#include <functional>
#include <string>
#include <vector>

#include "remote/app/remote_view_models.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace hx {

// The chosen computer's chat: the connection's status line, the notice under
// it, the conversation area below, and the button that picks files for the
// chat. It draws a ChatWindowView; it asks
// nothing of the model itself.
class ChatWindow : public QMainWindow {
 public:
  explicit ChatWindow(QWidget* parent = nullptr);

  void present(const ChatWindowView& view);
  // The files the person picked to send into the chat.
  std::function<void(std::vector<std::string> files)> onAttachFiles;
  const ChatWindowView& view() const { return view_; }
  // Where the conversation's own widgets go.
  QScrollArea* conversation() const { return conversation_; }

 private:
  ChatWindowView view_;
  QLabel* status_;
  QLabel* notice_;
  QScrollArea* conversation_;
  QPushButton* attach_;
};

}  // namespace hx
