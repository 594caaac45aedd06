#include "remote/gitviews/qt/chat_git_change_list.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {

// No widget stands behind a row, so assistive tools see each row as a button
// of the list: a file's named "Stage " or "Unstage " and its full path (line
// feeds and all), a folder's by its name.
class ChatGitChangeListAccessible : public QAccessibleWidget {
 public:
  explicit ChatGitChangeListAccessible(ChatGitChangeList* list)
      : QAccessibleWidget(list, QAccessible::List) {}

  int childCount() const override { return static_cast<int>(list()->section_.rows.size()); }
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;

  ChatGitChangeList* list() const { return static_cast<ChatGitChangeList*>(widget()); }
};

namespace {

class GitChangeRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  GitChangeRowAccessible(ChatGitChangeList* list, std::size_t row) : list_(list), row_(row) {}

  bool isValid() const override { return list_ && row_ < list_->section().rows.size(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return list_ ? QAccessible::queryAccessibleInterface(list_) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name || !isValid()) return {};
    const GitChangeRow& row = list_->section().rows[row_];
    return toQString(row.folder ? row.name : row.accessibleName());
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local(0, static_cast<int>(row_) * ChatGitChangeList::rowHeight, list_->width(),
                      ChatGitChangeList::rowHeight);
    return QRect(list_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.disabled = list_ && !list_->isEnabled();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid() && list_->isEnabled()) list_->pressRow(row_);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<ChatGitChangeList> list_;
  std::size_t row_;
};

QAccessibleInterface* gitChangeListAccessible(const QString&, QObject* object) {
  if (auto* list = dynamic_cast<ChatGitChangeList*>(object))
    return new ChatGitChangeListAccessible(list);
  return nullptr;
}

}  // namespace

QAccessibleInterface* ChatGitChangeListAccessible::child(int index) const {
  ChatGitChangeList* shown = list();
  if (index < 0 || index >= childCount()) return nullptr;
  auto& ids = shown->accessibleRows_;
  if (ids.size() < shown->section_.rows.size()) ids.resize(shown->section_.rows.size(), 0);
  const auto at = static_cast<std::size_t>(index);
  if (!ids[at]) {
    ids[at] = QAccessible::registerAccessibleInterface(new GitChangeRowAccessible(shown, at));
  }
  return QAccessible::accessibleInterface(ids[at]);
}

int ChatGitChangeListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  const auto& ids = list()->accessibleRows_;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] && QAccessible::accessibleInterface(ids[i]) == child) return static_cast<int>(i);
  }
  return -1;
}

ChatGitChangeList::ChatGitChangeList(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  static const bool accessible = [] {
    QAccessible::installFactory(gitChangeListAccessible);
    return true;
  }();
  (void)accessible;
  setObjectName("gitChangeList");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMouseTracking(false);
}

ChatGitChangeList::~ChatGitChangeList() { dropAccessibleRows(); }

void ChatGitChangeList::dropAccessibleRows() {
  for (const unsigned id : accessibleRows_) {
    if (id) QAccessible::deleteAccessibleInterface(id);
  }
  accessibleRows_.clear();
}

void ChatGitChangeList::pressRow(std::size_t index) {
  if (index >= section_.rows.size()) return;
  const GitChangeRow& row = section_.rows[index];
  if (row.folder) {
    if (actions_.toggleFolder) actions_.toggleFolder(row.key);
  } else if (actions_.toggleStage) {
    actions_.toggleStage(row.path, section_.staged);
  }
}

void ChatGitChangeList::setSection(GitChangeSection section) {
  dropAccessibleRows();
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
  if (row.folder || buttonRect(*pressed).contains(point)) {
    pressRow(*pressed);
  } else if (actions_.openFile) {
    actions_.openFile(row.path, section_.staged);
  }
}

}  // namespace hx
