#include "remote/app/qt/chat_window.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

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
}

}  // namespace hx
