#include "remote/chatviews/qt/chat_conversation_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <set>
#include <utility>

#include "remote/chatviews/qt/chat_approval_bar_view.h"
#include "remote/chatviews/qt/chat_changes_card.h"
#include "remote/chatviews/qt/chat_composer_controls_view.h"
#include "remote/chatviews/qt/chat_history_header_widget.h"
#include "remote/chatviews/qt/chat_queue_strip_widget.h"
#include "remote/chatviews/qt/chat_thread_goal_banner_widget.h"
#include "remote/chatviews/qt/chat_toast_overlay.h"
#include "remote/chatviews/qt/chat_turn_trace_view.h"
#include "remote/gitviews/qt/chat_diff_panel.h"
#include "remote/gitviews/qt/qt_text.h"

namespace hx {
namespace {

using Kind = ChatConversationRow::Kind;

// Under the last line of a group: its time, and whether the computer has it.
QString captionOf(const ChatConversationRow& row) {
  QStringList parts;
  if (row.time) parts << toQString(*row.time);
  if (row.delivery == ChatDeliveryState::sending) parts << "Sending";
  return parts.join(" · ");
}

QLabel* plainLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

ChatConversationView::ChatConversationView(Post post, QWidget* parent)
    : QWidget(parent), post_(std::move(post)) {
  setObjectName("chatConversationView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  approvals_ = new ChatApprovalBarView(
      ChatApprovalBarActions::on([this](std::function<void(ChatApprovalBar&)> action) {
        post_([action = std::move(action)](ChatConversation& c) { action(c.approvalBar()); });
      }),
      this);
  layout->addWidget(approvals_);

  scroll_ = new ChatHistoryScrollArea(
      ChatHistoryScrollArea::Actions::on([this](std::function<void(ChatHistoryScroll&)> action) {
        post_([action = std::move(action)](ChatConversation& c) { action(c.historyScroll()); });
      }),
      this);
  scroll_->setObjectName("chatConversation");
  scroll_->setAccessibleName("Conversation");
  auto* column = new QWidget(scroll_);
  rows_ = new QVBoxLayout(column);
  // The anchor ends the content, so following it shows the very end.
  const QMargins margins = rows_->contentsMargins();
  rows_->setContentsMargins(margins.left(), margins.top(), margins.right(), 0);
  header_ = new ChatHistoryHeaderWidget(
      [this] { post_([](ChatConversation& c) { c.loadOlder(); }); }, column);
  rows_->addWidget(header_);
  empty_ = plainLabel("chatEmpty", column);
  empty_->setAlignment(Qt::AlignHCenter);
  empty_->setVisible(false);
  rows_->addWidget(empty_);
  // The rows go between the header and the anchor the tail is followed by;
  // the stretch keeps a short conversation at the top.
  bottom_ = new QWidget(column);
  bottom_->setObjectName(toQString(std::string(ChatConversation::bottomAnchor)));
  bottom_->setFixedHeight(1);
  rows_->addWidget(bottom_);
  rows_->addStretch(1);
  scroll_->setWidget(column);
  layout->addWidget(scroll_, 1);
  toast_ = new ChatToastOverlay(this, [this] { post_([](ChatConversation& c) { c.tapToast(); }); });

  queue_ = new ChatQueueStripWidget(this);
  layout->addWidget(queue_);
  banner_ = new ChatThreadGoalBannerWidget(this);
  layout->addWidget(banner_);

  controls_ = new ChatComposerControlsView(
      {.choose =
           [this](const ChatComposerMenuItem& item) {
             post_([item](ChatConversation& c) { c.controls().choose(item); });
           },
       .pressPlan = [this] { post_([](ChatConversation& c) { c.controls().pressPlan(); }); },
       .answerFullAccess =
           [this](bool allow) {
             post_([allow](ChatConversation& c) { c.controls().answerFullAccess(allow); });
           }},
      this);
  layout->addWidget(controls_);

  auto* composerRow = new QHBoxLayout();
  composer_ = new QLineEdit(this);
  composer_->setObjectName("chatComposer");
  composer_->setAccessibleName("Message");
  composer_->setPlaceholderText("Message");
  composerRow->addWidget(composer_, 1);
  send_ = new QPushButton("Send", this);
  send_->setObjectName("chatSend");
  composerRow->addWidget(send_);
  layout->addLayout(composerRow);
  connect(send_, &QPushButton::clicked, this, [this] { send(); });
  connect(composer_, &QLineEdit::returnPressed, this, [this] { send(); });
  setState(state_, false);
}

void ChatConversationView::send() {
  const std::string text = composer_->text().toStdString();
  if (!state_.canSend || text.empty()) return;
  composer_->clear();
  post_([text](ChatConversation& c) { c.send(text); });
}

QWidget* ChatConversationView::row(const std::string& id) const {
  const auto found = drawn_.find(id);
  return found == drawn_.end() ? nullptr : found->second.widget;
}

QWidget* ChatConversationView::makeRow(const ChatConversationRow& row) {
  QWidget* parent = scroll_->widget();
  const std::string id = row.id;
  QWidget* widget = nullptr;
  switch (row.kind) {
    case Kind::capsule: {
      QLabel* label = plainLabel("chatCapsule", parent);
      label->setAlignment(Qt::AlignHCenter);
      return label;
    }
    case Kind::trace:
      widget = new ChatTurnTraceView(
          {.pressHeader = [this, id] { post_([id](ChatConversation& c) { c.pressTrace(id); }); },
           .pressStep =
               [this, id](const std::string& step) {
                 post_([id, step](ChatConversation& c) { c.pressTraceStep(id, step); });
               }},
          parent);
      break;
    case Kind::changes:
      widget = new ChatChangesCard(
          {.open = [this, id] { post_([id](ChatConversation& c) { c.openChanges(id); }); },
           .close = [this, id] { post_([id](ChatConversation& c) { c.closeChanges(id); }); },
           .toggleWrapLines = [this,
                               id] { post_([id](ChatConversation& c) { c.toggleWrapLines(id); }); },
           .viewer =
               ChatDiffPanel::Actions::on([this, id](std::function<void(ChatDiffContent&)> action) {
                 post_([id, action = std::move(action)](ChatConversation& c) {
                   if (ChatDiffContent* viewer = c.changesViewer(id)) action(*viewer);
                 });
               })},
          parent);
      break;
    case Kind::text:
    case Kind::attachment: {
      widget = new QWidget(parent);
      auto* layout = new QVBoxLayout(widget);
      layout->setContentsMargins(0, 0, 0, 0);
      if (row.kind == Kind::attachment) {
        auto* open = new QPushButton(widget);
        open->setObjectName("chatAttachment");
        connect(open, &QPushButton::clicked, this,
                [this, id] { post_([id](ChatConversation& c) { c.openAttachment(id); }); });
        layout->addWidget(open, 0, Qt::AlignLeft);
      }
      layout->addWidget(plainLabel("chatLineText", widget));
      QLabel* caption = plainLabel("chatLineCaption", widget);
      caption->setEnabled(false);
      layout->addWidget(caption);
      break;
    }
  }
  // The history's scrolls find a line's row by this name.
  if (widget != nullptr) widget->setObjectName(toQString(id));
  return widget;
}

void ChatConversationView::updateRow(QWidget* widget, const ChatConversationRow& row,
                                     bool reduceMotion) {
  widget->setAccessibleName(toQString(row.role));
  switch (row.kind) {
    case Kind::capsule:
      static_cast<QLabel*>(widget)->setText(toQString(row.text));
      return;
    case Kind::trace:
      if (row.trace) static_cast<ChatTurnTraceView*>(widget)->setState(*row.trace, reduceMotion);
      return;
    case Kind::changes:
      if (row.changes)
        static_cast<ChatChangesCard*>(widget)->setState(*row.changes, row.changesViewer);
      return;
    case Kind::text:
    case Kind::attachment: {
      if (auto* open = widget->findChild<QPushButton*>("chatAttachment")) {
        QStringList names;
        for (const std::string& name : row.attachmentNames) names << toQString(name);
        open->setText(literalText(names.join(", ")));
      }
      auto* text = widget->findChild<QLabel*>("chatLineText");
      text->setText(toQString(row.text));
      text->setVisible(!row.text.empty());
      text->setAlignment(row.role == "user" ? Qt::AlignRight : Qt::AlignLeft);
      auto* caption = widget->findChild<QLabel*>("chatLineCaption");
      caption->setText(captionOf(row));
      caption->setVisible(!caption->text().isEmpty());
      caption->setAlignment(text->alignment());
      return;
    }
  }
}

void ChatConversationView::setQueue(const ChatConversationState& state) {
  ChatQueueStripView fields{.items = state.queued};
  fields.onDeleteItem = [this](const ChatQueuedSubmissionItem& item) {
    post_([id = item.id](ChatConversation& c) { c.removeQueued(id); });
  };
  fields.onMoveUp = [this](std::size_t index) {
    post_([index](ChatConversation& c) { c.moveQueuedUp(index); });
  };
  queue_->setFields(std::move(fields));
}

void ChatConversationView::setBanner(const ChatConversationState& state) {
  ChatThreadGoalBanner fields{
      .goalText = state.goalText, .goalStatus = state.goalStatus, .isPlanMode = state.planMode};
  fields.onClearGoal = [this] { post_([](ChatConversation& c) { c.clearGoal(); }); };
  fields.onExitPlan = [this] { post_([](ChatConversation& c) { c.exitPlan(); }); };
  banner_->setFields(std::move(fields));
  // Outside plan mode and without a goal the banner takes no room.
  banner_->setVisible(state.planMode || !state.goalText.empty());
}

void ChatConversationView::setState(const ChatConversationState& state, bool reduceMotion) {
  state_ = state;
  approvals_->setState(state.approvals);
  controls_->setState(state.controls);
  send_->setEnabled(state.canSend);
  send_->setToolTip(toQString(state.sendHint.value_or("")));
  empty_->setText(toQString(state.emptyNote.value_or("")));
  empty_->setVisible(state.emptyNote.has_value());
  header_->setShowsLoadOlder(state.showsLoadOlder);
  toast_->setMessage(state.toast);
  setQueue(state);
  setBanner(state);

  // Rows keep their widget while their id and kind stay, so an open sheet or
  // an expanded step survives new lines.
  std::set<std::string> shown;
  for (const ChatConversationRow& row : state.rows) shown.insert(row.id);
  for (auto it = drawn_.begin(); it != drawn_.end();) {
    if (shown.count(it->first) == 0) {
      it->second.widget->deleteLater();
      it = drawn_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, drawn] : drawn_) rows_->removeWidget(drawn.widget);
  int index = rows_->indexOf(header_) + 1;
  for (const ChatConversationRow& row : state.rows) {
    auto found = drawn_.find(row.id);
    if (found != drawn_.end() && found->second.kind != row.kind) {
      found->second.widget->deleteLater();
      drawn_.erase(found);
      found = drawn_.end();
    }
    if (found == drawn_.end()) found = drawn_.emplace(row.id, Drawn{row.kind, makeRow(row)}).first;
    updateRow(found->second.widget, row, reduceMotion);
    rows_->insertWidget(index++, found->second.widget);
  }
  // Carried out after the rows above are laid out.
  if (state.scroll && std::exchange(scrolled_, state.scrollSerial) != state.scrollSerial) {
    scroll_->scrollTo(*state.scroll);
  }
}

}  // namespace hx
