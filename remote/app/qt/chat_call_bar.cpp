#include "remote/app/qt/chat_call_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace hx {

ChatCallBar::ChatCallBar(QWidget* parent) : QWidget(parent) {
  setObjectName("chatCallBar");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  state_ = new QLabel(this);
  state_->setObjectName("callState");
  state_->setAccessibleName("Call");
  layout->addWidget(state_, 1);
  dial_ = new QPushButton(RemoteViews::kCallButton, this);
  dial_->setObjectName("dialCall");
  layout->addWidget(dial_);
  hangUp_ = new QPushButton(RemoteViews::kHangUpButton, this);
  hangUp_->setObjectName("hangUpCall");
  layout->addWidget(hangUp_);
  connect(dial_, &QPushButton::clicked, this, [this] {
    if (onDial) onDial();
  });
  connect(hangUp_, &QPushButton::clicked, this, [this] {
    if (onHangUp) onHangUp();
  });
  present({});
}

void ChatCallBar::present(const ChatCallView& view) {
  state_->setText(QString::fromStdString(view.state));
  state_->setVisible(!view.state.empty());
  dial_->setEnabled(view.canDial);
  dial_->setVisible(!view.canHangUp);
  hangUp_->setVisible(view.canHangUp);
}

}  // namespace hx
