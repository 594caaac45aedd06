#include "remote/app/qt/chat_window.h"

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "remote/app/qt/sync_selection_dialog.h"

namespace hx {

ChatWindow::ChatWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("chatWindow");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  status_ = new QLabel(central);
  status_->setObjectName("chatStatus");
  status_->setAccessibleName("Connection");
  layout->addWidget(status_);

  notice_ = new QLabel(central);
  notice_->setObjectName("chatNotice");
  notice_->setWordWrap(true);
  notice_->setVisible(false);
  layout->addWidget(notice_);

  conversation_ = new QScrollArea(central);
  conversation_->setObjectName("chatConversation");
  conversation_->setAccessibleName("Conversation");
  conversation_->setWidgetResizable(true);
  conversation_->setWidget(new QWidget(conversation_));
  layout->addWidget(conversation_, 1);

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

  setCentralWidget(central);
  resize(480, 640);
  present(view_);
}

void ChatWindow::present(const ChatWindowView& view) {
  view_ = view;
  setWindowTitle(QString::fromStdString(view.title));
  status_->setText(QString::fromStdString(view.status));
  notice_->setText(QString::fromStdString(view.notice.value_or("")));
  notice_->setVisible(view.notice.has_value());
  attach_->setEnabled(view.canAttach);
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
