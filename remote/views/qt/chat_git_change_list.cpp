#include "remote/views/qt/chat_git_change_list.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <utility>

#include "remote/views/qt/qt_text.h"
#include "remote/views/qt/symbol_icon.h"
#include "remote/views/qt/view_style.h"

namespace hx {

ChatGitChangeList::ChatGitChangeList(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("gitChangeList");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMouseTracking(false);
}

void ChatGitChangeList::setSection(GitChangeSection section) {
  // Thousands of rows: taken as they are, not compared first.
  const bool resized = section.rows.size() != section_.rows.size();
  section_ = std::move(section);
  pressed_.reset();
  if (resized) updateGeometry();
  update();
}

QSize ChatGitChangeList::sizeHint() const {
  return {320, rowHeight * static_cast<int>(section_.rows.size())};
}

QSize ChatGitChangeList::minimumSizeHint() const { return {120, sizeHint().height()}; }

std::optional<std::size_t> ChatGitChangeList::rowAt(QPoint point) const {
  if (point.y() < 0 || point.x() < 0 || point.x() >= width()) return std::nullopt;
  const auto row = static_cast<std::size_t>(point.y() / rowHeight);
  if (row >= section_.rows.size()) return std::nullopt;
  return row;
}

QRect ChatGitChangeList::buttonRect(std::size_t row) const {
  const int top = static_cast<int>(row) * rowHeight + (rowHeight - buttonSize) / 2;
  return {width() - buttonSize, top, buttonSize, buttonSize};
}

std::size_t ChatGitChangeList::takePaintedRows() { return std::exchange(painted_, 0); }

void ChatGitChangeList::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area = event->rect();
  const int first = std::max(0, area.top() / rowHeight);
  const int last = std::min(static_cast<int>(section_.rows.size()) - 1, area.bottom() / rowHeight);
  for (int i = first; i <= last; ++i) {
    paintRow(painter, section_.rows[static_cast<std::size_t>(i)],
             QRect(0, i * rowHeight, width(), rowHeight));
    ++painted_;
  }
}

void ChatGitChangeList::paintRow(QPainter& painter, const GitChangeRow& row, QRect rect) const {
  const ColorScheme scheme = ViewStyle::current();
  const QColor primary = ViewStyle::color(ColorRole::primary, scheme);
  const QColor secondary = ViewStyle::color(ColorRole::secondary, scheme);
  const QColor tertiary = ViewStyle::color(ColorRole::tertiary, scheme);
  const qreal ratio = devicePixelRatioF();
  // One faint rule per level, 5 points into its step.
  QColor guide = primary;
  guide.setAlphaF(0.1f);
  for (std::int64_t level = 0; level < row.depth; ++level) {
    painter.fillRect(QRectF(rect.left() + level * indentStep + 5, rect.top(), 1, rect.height()),
                     guide);
  }
  int x = rect.left() + static_cast<int>(row.depth) * indentStep;
  const int centre = rect.center().y();
  if (row.folder) {
    painter.drawPixmap(x, centre - 5, SymbolIcon::pixmap(row.chevron(), 10, tertiary, ratio));
    x += 11 + 5;
    painter.setFont(ViewStyle::font(12.5, QFont::Normal, true, this));
    painter.setPen(secondary);
    painter.drawText(QRect(x, rect.top(), rect.right() - x, rect.height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, toQString(row.name));
    return;
  }
  // From the right: the button, the letter, the counts; the name takes the
  // rest.
  const QRect button(rect.right() + 1 - buttonSize, centre - buttonSize / 2, buttonSize,
                     buttonSize);
  QColor circle = primary;
  circle.setAlphaF(0.05f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(circle);
  painter.drawEllipse(button);
  const QColor blue = ViewStyle::color(chatGitBlue);
  painter.drawPixmap(button.center().x() - 6, button.center().y() - 6,
                     SymbolIcon::pixmap(row.buttonSymbol(), 12, blue, ratio));
  int right = button.left() - 6;
  const QFont letterFont = ViewStyle::font(11, QFont::Medium, true, this);
  painter.setFont(letterFont);
  painter.setPen(secondary);
  painter.drawText(QRect(right - 14, rect.top(), 14, rect.height()), Qt::AlignCenter,
                   toQString(row.letter()));
  right -= 14 + 6;
  const QFont countFont = ViewStyle::font(11.5, QFont::Medium, true, this);
  painter.setFont(countFont);
  const QFontMetrics countMetrics(countFont);
  const std::vector<DiffCountLabel> counts = row.counts();
  for (auto label = counts.rbegin(); label != counts.rend(); ++label) {
    const QString text = toQString(label->text);
    const int w = countMetrics.horizontalAdvance(text);
    painter.setPen(ViewStyle::color(label->color));
    painter.drawText(QRect(right - w, rect.top(), w, rect.height()), Qt::AlignVCenter, text);
    right -= w + 4;
  }
  right -= 4;
  const QFont nameFont = ViewStyle::font(13, QFont::Normal, true, this);
  const QFontMetrics nameMetrics(nameFont);
  painter.setFont(nameFont);
  painter.setPen(primary);
  const QString name =
      nameMetrics.elidedText(toQString(row.name), Qt::ElideMiddle, std::max(0, right - x));
  painter.drawText(QRect(x, rect.top(), right - x, rect.height()), Qt::AlignVCenter, name);
  if (row.directory) {
    const int after = x + nameMetrics.horizontalAdvance(name) + 6;
    const QFont directoryFont = ViewStyle::font(11, QFont::Normal, true, this);
    painter.setFont(directoryFont);
    painter.setPen(tertiary);
    painter.drawText(
        QRect(after, rect.top(), std::max(0, right - after), rect.height()), Qt::AlignVCenter,
        QFontMetrics(directoryFont)
            .elidedText(toQString(*row.directory), Qt::ElideMiddle, std::max(0, right - after)));
  }
}

void ChatGitChangeList::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton ? rowAt(event->position().toPoint()) : std::nullopt;
}

void ChatGitChangeList::mouseReleaseEvent(QMouseEvent* event) {
  const auto pressed = std::exchange(pressed_, std::nullopt);
  const QPoint point = event->position().toPoint();
  if (!pressed || rowAt(point) != pressed || !isEnabled()) return;
  const GitChangeRow& row = section_.rows[*pressed];
  if (row.folder) {
    if (actions_.toggleFolder) actions_.toggleFolder(row.key);
  } else if (buttonRect(*pressed).contains(point)) {
    if (actions_.toggleStage) actions_.toggleStage(row.path, section_.staged);
  } else if (actions_.openFile) {
    actions_.openFile(row.path, section_.staged);
  }
}

}  // namespace hx
