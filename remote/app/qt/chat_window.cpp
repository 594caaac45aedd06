#include "remote/app/qt/chat_window.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "remote/app/qt/chat_call_bar.h"
#include "remote/app/qt/chat_side_bar.h"
#include "remote/app/qt/sync_selection_dialog.h"
#include "remote/app/shell_window_view.h"
#include "remote/chatviews/qt/chat_conversation_view.h"

namespace hx {

ChatWindow::ChatWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("chatWindow");
  auto* central = new QWidget(this);
  auto* columns = new QHBoxLayout(central);
  sideBar_ = new ChatSideBar(central);
  columns->addWidget(sideBar_, 1);
  auto* layout = new QVBoxLayout();
  columns->addLayout(layout, 2);
  sideBar_->onShowArchived = [this] {
    if (archived_ == nullptr) {
      archived_ = new ArchivedChatsDialog(this);
      archived_->onRestore = [this](const std::string& thread) {
        if (onRestore) onRestore(thread);
      };
    }
    archived_->present(chat_.archived, chat_.loadingArchived);
    archived_->show();
    if (onShowArchived) onShowArchived();
  };
  sideBar_->onShowThreads = [this](const std::string& projectID) {
    if (threads_ == nullptr) threads_ = new ProjectThreadsDialog(this);
    threads_->present(projectNameOf(projectID), {});
    threads_->show();
    if (onShowThreads) onShowThreads(projectID);
  };

  status_ = new QLabel(central);
  status_->setObjectName("chatStatus");
  status_->setAccessibleName("Connection");
  layout->addWidget(status_);

  callBar_ = new ChatCallBar(central);
  callBar_->onDial = [this] { dial(); };
  callBar_->onHangUp = [this] {
    if (onHangUp) onHangUp();
  };
  layout->addWidget(callBar_);

  notice_ = new QLabel(central);
  notice_->setObjectName("chatNotice");
  notice_->setWordWrap(true);
  notice_->setVisible(false);
  layout->addWidget(notice_);

  conversationView_ = new ChatConversationView(
      [this](std::function<void(ChatConversation&)> action) {
        if (postToConversation) postToConversation(std::move(action));
      },
      central);
  conversation_ = conversationView_->timeline();
  layout->addWidget(conversationView_, 1);

  attach_ = new QPushButton(RemoteViews::kAttachFilesButton, central);
  attach_->setObjectName("attachFiles");
  layout->addWidget(attach_);
  connect(attach_, &QPushButton::clicked, this, [this] {
    const QStringList picked = QFileDialog::getOpenFileNames(this, RemoteViews::kAttachFilesButton);
    if (picked.isEmpty() || !onAttachFiles) return;
    std::vector<std::string> files;
    for (const QString& file : picked) files.push_back(file.toStdString());
    onAttachFiles(std::move(files));
  });

  openTerminal_ = new QPushButton(ShellViews::kOpenButton, central);
  openTerminal_->setObjectName("openTerminal");
  layout->addWidget(openTerminal_);
  connect(openTerminal_, &QPushButton::clicked, this, [this] {
    if (onOpenTerminal) onOpenTerminal();
  });
  tools_ = layout;

  setCentralWidget(central);
  resize(760, 640);
  present(view_);
}

void ChatWindow::present(const ChatWindowView& view) {
  view_ = view;
  setWindowTitle(QString::fromStdString(view.title));
  status_->setText(QString::fromStdString(view.status));
  notice_->setText(QString::fromStdString(view.notice.value_or("")));
  notice_->setVisible(view.notice.has_value());
  attach_->setEnabled(view.canAttach);
  callBar_->present(view.call);
}

void ChatWindow::addTool(QWidget* button) { tools_->addWidget(button); }

void ChatWindow::dial() {
  if (!onDial) return;
  if (const auto selected = sideBar_->selection()) {
    if (selected->row) {
      onDial(selected->projectID, selected->row->roomID, selected->row->threadID);
    } else {
      onDial(selected->projectID, std::nullopt, std::nullopt);
    }
  } else if (!chat_.groups.empty()) {
    onDial(chat_.groups.front().projectID, std::nullopt, std::nullopt);
  }
}

std::string ChatWindow::projectNameOf(const std::string& projectID) const {
  for (const ProjectSessionGroup& group : chat_.groups) {
    if (group.projectID == projectID) return group.projectName;
  }
  return projectID;
}

void ChatWindow::presentChats(const ChatSnapshot& chat) {
  chat_ = chat;
  sideBar_->present(chat.groups, chat.allCollapsed);
  if (archived_ != nullptr && archived_->isVisible()) {
    archived_->present(chat.archived, chat.loadingArchived);
  }
  if (threads_ != nullptr && threads_->isVisible() && chat.threadsProject) {
    threads_->present(projectNameOf(*chat.threadsProject), chat.threads);
  }
}

void ChatWindow::presentSyncSelection(const SyncSelectionState& state) {
  if (!state.shown) {
    if (sync_ != nullptr && sync_->isVisible()) sync_->withdraw();
    return;
  }
  if (sync_ == nullptr) {
    sync_ = new SyncSelectionDialog(this);
    sync_->onConfirm = [this](const SyncSelectionChoice& choice) {
      if (onStartSync) onStartSync(choice);
    };
    sync_->onClose = [this] {
      if (onDismissSync) onDismissSync();
    };
  }
  sync_->present(state);
}

}  // namespace hx
