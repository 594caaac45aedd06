#include "remote/chatviews/qt/chat_changes_card.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"
#include "remote/gitviews/qt/wrap_toggle.h"

namespace hx {
namespace {

// The card's measures, in view points.
constexpr double maxCardWidth = 290;
constexpr double freeAfterCard = 52;
constexpr double insetX = 12;
constexpr double insetY = 9;
constexpr double stackSpacing = 7;
constexpr double cornerRadius = 16;
constexpr double blockInset = 9;
constexpr double blockSpacing = 4;
constexpr double railWidth = 2;
constexpr double countSpacing = 4;
constexpr double chevronSize = 11;

// The sRGB slate of the dark scheme, white in the light one.
QColor cardBackground(ColorScheme scheme) {
  return scheme == ColorScheme::dark ? ViewStyle::color(ViewColor{0.11, 0.15, 0.2})
                                     : QColor(Qt::white);
}

}  // namespace

class ChatChangesCard::Card : public QAbstractButton {
 public:
  Card() {
    setObjectName("changesCard");
    setAccessibleName(QString::fromUtf8(ChatChangesButton::accessibleName.data(),
                                        qsizetype(ChatChangesButton::accessibleName.size())));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMaximumWidth(int(maxCardWidth));
  }
  void bind(const ChatChangesButtonState& state) {
    state_ = state;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const Fonts f = fonts();
    double inner = QFontMetricsF(f.title).horizontalAdvance("Changes") + 8 +
                   countsWidth(state_.totals, f.count) + 8 + chevronSize;
    for (const ChatChangesFileRow& row : state_.files) {
      inner = std::max(inner, blockInset +
                                  QFontMetricsF(f.file).horizontalAdvance(toQString(row.fileName)) +
                                  6 + countsWidth(row.counts, f.count));
    }
    const double width = std::min(maxCardWidth, std::ceil(inner + 2 * insetX));
    return QSize(int(width), int(std::ceil(contentHeight(f) + 2 * insetY)));
  }
  QSize minimumSizeHint() const override { return QSize(120, sizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = ViewStyle::current();
    const Fonts f = fonts();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, cardBackground(scheme));

    const double left = insetX;
    const double right = width() - insetX;
    double y = insetY;
    // "Changes", the totals and the chevron.
    const double titleHeight = firstRowHeight(f);
    painter.setPen(ViewStyle::color(ColorRole::primary, scheme));
    painter.setFont(f.title);
    painter.drawText(QRectF(left, y, right - left, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     "Changes");
    const double chevronLeft = right - chevronSize;
    painter.drawPixmap(
        QPointF(chevronLeft, y + (titleHeight - chevronSize) / 2),
        SymbolIcon::pixmap("chevron.right", int(chevronSize),
                           ViewStyle::color(ColorRole::tertiary, scheme), devicePixelRatioF()));
    drawCounts(painter, state_.totals, f.count, chevronLeft - 8, y, titleHeight);
    y += titleHeight;

    if (state_.files.empty()) return;
    y += stackSpacing;
    const double blockTop = y;
    const double rowHeight = fileRowHeight(f);
    for (std::size_t i = 0; i < state_.files.size(); ++i) {
      const ChatChangesFileRow& row = state_.files[i];
      if (i > 0) y += blockSpacing;
      const double countsLeft = drawCounts(painter, row.counts, f.count, right, y, rowHeight);
      const double nameLeft = left + blockInset;
      const double nameWidth = std::max(0.0, countsLeft - 6 - nameLeft);
      painter.setFont(f.file);
      painter.setPen(ViewStyle::color(ColorRole::primary, scheme));
      painter.drawText(
          QRectF(nameLeft, y, nameWidth, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
          QFontMetricsF(f.file).elidedText(toQString(row.fileName), Qt::ElideMiddle, nameWidth));
      y += rowHeight;
    }
    if (state_.moreText) {
      y += blockSpacing;
      const double moreHeight = QFontMetricsF(f.more).height();
      painter.setFont(f.more);
      painter.setPen(ViewStyle::color(ColorRole::secondary, scheme));
      painter.drawText(QRectF(left + blockInset, y, right - left - blockInset, moreHeight),
                       Qt::AlignLeft | Qt::AlignVCenter, toQString(*state_.moreText));
      y += moreHeight;
    }
    QPainterPath rail;
    rail.addRoundedRect(QRectF(left, blockTop, railWidth, y - blockTop), 1, 1);
    painter.fillPath(rail, ViewStyle::color(chatGitBlue.withOpacity(0.45)));
  }

 private:
  struct Fonts {
    QFont title, count, file, more;
  };
  Fonts fonts() const {
    return {ViewStyle::font(14.5, QFont::DemiBold, false, this),
            ViewStyle::font(11.5, QFont::Medium, true, this),
            ViewStyle::font(12.5, QFont::Normal, true, this),
            ViewStyle::font(12, QFont::Normal, false, this)};
  }
  static double countsWidth(const std::vector<DiffCountLabel>& counts, const QFont& font) {
    double width = 0;
    for (const DiffCountLabel& label : counts)
      width += QFontMetricsF(font).horizontalAdvance(toQString(label.text)) + countSpacing;
    return std::max(0.0, width - countSpacing);
  }
  // Right-aligned at `right`; gives where the first one starts.
  static double drawCounts(QPainter& painter, const std::vector<DiffCountLabel>& counts,
                           const QFont& font, double right, double top, double height) {
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    for (auto label = counts.rbegin(); label != counts.rend(); ++label) {
      const QString text = toQString(label->text);
      const double w = metrics.horizontalAdvance(text);
      right -= w;
      painter.setPen(ViewStyle::color(label->color));
      painter.drawText(QRectF(right, top, w, height), Qt::AlignLeft | Qt::AlignVCenter, text);
      right -= countSpacing;
    }
    return right + countSpacing;
  }
  static double firstRowHeight(const Fonts& f) {
    return std::max(
        {QFontMetricsF(f.title).height(), QFontMetricsF(f.count).height(), chevronSize});
  }
  static double fileRowHeight(const Fonts& f) {
    return std::max(QFontMetricsF(f.file).height(), QFontMetricsF(f.count).height());
  }
  double contentHeight(const Fonts& f) const {
    double height = firstRowHeight(f);
    if (state_.files.empty()) return height;
    const auto rows = double(state_.files.size());
    height += stackSpacing + rows * fileRowHeight(f) + (rows - 1) * blockSpacing;
    if (state_.moreText) height += blockSpacing + QFontMetricsF(f.more).height();
    return height;
  }

  ChatChangesButtonState state_;
};

ChatChangesSheet::ChatChangesSheet(std::function<void()> close,
                                   std::function<void()> toggleWrapLines,
                                   ChatDiffPanel::Actions viewer, QWidget* parent)
    : QDialog(parent), close_(std::move(close)) {
  setObjectName("changesSheet");
  setWindowTitle(QString::fromUtf8(ChatChangesButton::title.data(),
                                   qsizetype(ChatChangesButton::title.size())));
  setModal(true);
  setMinimumSize(580, 440);
  auto* column = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  auto* closeButton = new QPushButton("Close");
  closeButton->setObjectName("changesClose");
  bar->addWidget(closeButton);
  bar->addStretch(1);
  toggle_ = new WrapToggle;
  bar->addWidget(toggle_);
  column->addLayout(bar);
  panel_ = new ChatDiffPanel(std::move(viewer));
  column->addWidget(panel_, 1);
  connect(closeButton, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
  connect(toggle_, &QToolButton::clicked, this, [toggle = std::move(toggleWrapLines)] {
    if (toggle) toggle();
  });
}

void ChatChangesSheet::setState(const ChatChangesButtonState& card,
                                const ChatDiffViewState& viewer) {
  toggle_->setWrapLines(card.wrapLines);
  panel_->setState(viewer);
}

void ChatChangesSheet::reject() {
  if (close_) close_();
  QDialog::reject();
}

ChatChangesCard::ChatChangesCard(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("changesRow");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  card_ = new Card;
  row->addWidget(card_, 0, Qt::AlignVCenter);
  row->addSpacerItem(new QSpacerItem(int(freeAfterCard), 0, QSizePolicy::Expanding));
  connect(card_, &QAbstractButton::clicked, this, [this] {
    if (actions_.open) actions_.open();
  });
}

ChatChangesCard::~ChatChangesCard() = default;

QWidget* ChatChangesCard::card() const { return card_; }

void ChatChangesCard::setState(const ChatChangesButtonState& card,
                               const std::optional<ChatDiffViewState>& viewer) {
  card_->bind(card);
  if (card.opened && viewer) {
    if (!sheet_) {
      sheet_ =
          new ChatChangesSheet(actions_.close, actions_.toggleWrapLines, actions_.viewer, this);
    }
    sheet_->setState(card, *viewer);
    sheet_->show();
  } else if (sheet_) {
    // Each opening gets a sheet and a viewer of its own.
    sheet_->hide();
    sheet_->deleteLater();
    sheet_ = nullptr;
  }
}

}  // namespace hx
