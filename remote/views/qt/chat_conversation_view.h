#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "remote/views/chat_conversation.h"

class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace hx {

class ChatApprovalBarView;
class ChatComposerControlsView;

// The selected chat's conversation: the approval bar, the timeline's rows in
// a scrolling column, the composer's controls and the composer. It draws a
// ChatConversationState; every press goes through `post`, which runs it on
// the conversation where that lives (the model's loop).
class ChatConversationView : public QWidget {
 public:
  using Post = std::function<void(std::function<void(ChatConversation&)>)>;

  explicit ChatConversationView(Post post, QWidget* parent = nullptr);

  void setState(const ChatConversationState& state, bool reduceMotion);
  const ChatConversationState& state() const { return state_; }
  QScrollArea* timeline() const { return scroll_; }
  // The row drawn for a row id, or null.
  QWidget* row(const std::string& id) const;

 private:
  QWidget* makeRow(const ChatConversationRow& row);
  void updateRow(QWidget* widget, const ChatConversationRow& row, bool reduceMotion);
  void send();

  Post post_;
  ChatConversationState state_;
  ChatApprovalBarView* approvals_;
  QScrollArea* scroll_;
  QVBoxLayout* rows_;
  ChatComposerControlsView* controls_;
  QLineEdit* composer_;
  QPushButton* send_;
  struct Drawn {
    ChatConversationRow::Kind kind;
    QWidget* widget;
  };
  std::map<std::string, Drawn> drawn_;
};

}  // namespace hx
