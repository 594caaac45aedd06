#include "remote/chatviews/qt/chat_queue_strip_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "remote/chatviews/qt/chat_bar_background.h"
#include "remote/chatviews/qt/elided_label.h"
#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

QString stripText(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QColor stripSecondary() { return ViewStyle::color(ColorRole::secondary, ViewStyle::current()); }

QToolButton* stripGlyphButton(std::string_view symbol, int size, const QColor& tint,
                              std::string_view name) {
  auto* button = new QToolButton;
  button->setAutoRaise(true);
  button->setIcon(QIcon(SymbolIcon::pixmap(symbol, size, tint)));
  button->setIconSize(QSize(size, size));
  button->setAccessibleName(stripText(name));
  button->setToolTip(stripText(name));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

class ChatQueueStripWidget::Row : public QWidget {
 public:
  explicit Row(ChatQueueStripWidget* strip) : strip_(strip) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 5, 8, 5);
    layout->setSpacing(8);
    number_ = new QLabel;
    number_->setFont(ViewStyle::font(11, QFont::DemiBold, true, this));
    QPalette shades = number_->palette();
    shades.setColor(QPalette::WindowText, stripSecondary());
    number_->setPalette(shades);
    text_ = new ElidedLabel;
    text_->setObjectName("queuedText");
    text_->setFont(ViewStyle::font(12.5, QFont::Normal, false, this));
    moveUp_ = stripGlyphButton("arrow.up", 11, palette().color(QPalette::WindowText),
                               ChatQueueStripView::moveUpName);
    remove_ =
        stripGlyphButton("xmark.circle.fill", 13, stripSecondary(), ChatQueueStripView::removeName);
    layout->addWidget(number_);
    layout->addWidget(text_, 1);
    layout->addWidget(moveUp_);
    layout->addWidget(remove_);
    connect(moveUp_, &QToolButton::clicked, this, [this] { strip_->fields_.moveUp(index_); });
    connect(remove_, &QToolButton::clicked, this, [this] { strip_->fields_.remove(index_); });
  }

  void bind(const ChatQueueStripRow& row, std::size_t index) {
    index_ = index;
    number_->setText(toQString(row.number));
    text_->setText(toQString(row.text));
    moveUp_->setVisible(row.movesUp);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    QColor tint = ViewStyle::color(ColorRole::primary, ViewStyle::current());
    tint.setAlphaF(0.045f);
    painter.fillPath(shape, tint);
  }

 private:
  ChatQueueStripWidget* strip_;
  std::size_t index_ = 0;
  QLabel* number_;
  ElidedLabel* text_;
  QToolButton* moveUp_;
  QToolButton* remove_;
};

ChatQueueStripWidget::ChatQueueStripWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("queueStrip");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 7, 12, 7);
  layout->setSpacing(5);
  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  auto* tray = new QLabel;
  tray->setPixmap(SymbolIcon::pixmap("tray.full", 11, stripSecondary(), devicePixelRatioF()));
  header_ = new QLabel;
  header_->setFont(ViewStyle::font(11.5, QFont::DemiBold, false, this));
  QPalette shades = header_->palette();
  shades.setColor(QPalette::WindowText, stripSecondary());
  header_->setPalette(shades);
  header->addWidget(tray);
  header->addWidget(header_);
  header->addStretch(1);
  layout->addLayout(header);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(5);
  layout->addLayout(rows_);
  setVisible(false);
}

ChatQueueStripWidget::~ChatQueueStripWidget() = default;

void ChatQueueStripWidget::setFields(ChatQueueStripView fields) {
  fields_ = std::move(fields);
  const ChatQueueStripState state = fields_.state();
  std::map<std::string, Row*> kept;
  for (std::size_t index = 0; index < state.rows.size(); ++index) {
    const ChatQueueStripRow& shown = state.rows[index];
    Row* row = nullptr;
    if (const auto found = byID_.find(shown.id); found != byID_.end()) {
      row = found->second;
      byID_.erase(found);
    } else {
      row = new Row(this);
    }
    rows_->removeWidget(row);
    rows_->insertWidget(int(index), row);
    row->setObjectName(toQString("queued-" + shown.id));
    row->bind(shown, index);
    kept.emplace(shown.id, row);
  }
  // A row's own press may have removed it: it goes once its click is done.
  for (const auto& [id, gone] : byID_) {
    rows_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
  byID_ = std::move(kept);
  header_->setText(toQString(state.header));
  setVisible(!state.rows.empty());
}

QWidget* ChatQueueStripWidget::row(const std::string& id) const {
  const auto found = byID_.find(id);
  return found == byID_.end() ? nullptr : found->second;
}

void ChatQueueStripWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintChatBar(painter, rect(), Qt::TopEdge);
}

}  // namespace hx
