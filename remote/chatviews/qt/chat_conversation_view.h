#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "remote/chatviews/chat_conversation.h"
#include "remote/chatviews/qt/chat_history_scroll_area.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace hx {

class ChatApprovalBarView;
class ChatComposerControlsView;
class ChatHistoryHeaderWidget;
class ChatQueueStripWidget;
class ChatThreadGoalBannerWidget;
class ChatToastOverlay;

// The selected chat's conversation: the approval bar, the timeline's rows in
// the history's scroll view under "Load older", the toast over them, the
// queued messages, the plan and goal banner, the composer's controls and the
// composer. It draws a ChatConversationState; every press goes through
// `post`, which runs it on the conversation where that lives (the model's
// loop).
class ChatConversationView : public QWidget {
 public:
  using Post = std::function<void(std::function<void(ChatConversation&)>)>;

  explicit ChatConversationView(Post post, QWidget* parent = nullptr);

  void setState(const ChatConversationState& state, bool reduceMotion);
  const ChatConversationState& state() const { return state_; }
  ChatHistoryScrollArea* timeline() const { return scroll_; }
  ChatHistoryHeaderWidget* historyHeader() const { return header_; }
  ChatToastOverlay* toast() const { return toast_; }
  ChatQueueStripWidget* queueStrip() const { return queue_; }
  ChatThreadGoalBannerWidget* goalBanner() const { return banner_; }
  // The row drawn for a row id, or null.
  QWidget* row(const std::string& id) const;

 private:
  QWidget* makeRow(const ChatConversationRow& row);
  void updateRow(QWidget* widget, const ChatConversationRow& row, bool reduceMotion);
  void send();
  void setQueue(const ChatConversationState& state);
  void setBanner(const ChatConversationState& state);

  Post post_;
  ChatConversationState state_;
  ChatApprovalBarView* approvals_;
  ChatHistoryScrollArea* scroll_;
  ChatHistoryHeaderWidget* header_;
  // The conversation's note while it has no lines.
  QLabel* empty_;
  QWidget* bottom_;
  QVBoxLayout* rows_;
  ChatToastOverlay* toast_;
  ChatQueueStripWidget* queue_;
  ChatThreadGoalBannerWidget* banner_;
  std::uint64_t scrolled_ = 0;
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
