#include "remote/chatviews/qt/chat_history_header_widget.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "remote/chatviews/chat_history_header.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {

ChatHistoryHeaderWidget::ChatHistoryHeaderWidget(std::function<void()> loadOlder, QWidget* parent)
    : QWidget(parent) {
  setObjectName("historyHeader");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 6, 0, 6);
  button_ = new QPushButton(QString::fromUtf8(ChatHistoryHeader::loadOlderTitle.data(),
                                              qsizetype(ChatHistoryHeader::loadOlderTitle.size())));
  button_->setFlat(true);
  button_->setCursor(Qt::PointingHandCursor);
  button_->setFont(ViewStyle::font(12, QFont::Normal, false, this));
  QPalette shades = button_->palette();
  shades.setColor(QPalette::ButtonText,
                  ViewStyle::color(ColorRole::secondary, ViewStyle::current()));
  button_->setPalette(shades);
  layout->addWidget(button_, 0, Qt::AlignHCenter);
  connect(button_, &QPushButton::clicked, this, [loadOlder = std::move(loadOlder)] {
    if (loadOlder) loadOlder();
  });
  setVisible(false);
}

void ChatHistoryHeaderWidget::setShowsLoadOlder(bool shows) { setVisible(shows); }

}  // namespace hx
