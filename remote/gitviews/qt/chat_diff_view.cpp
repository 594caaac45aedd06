#include "remote/gitviews/qt/chat_diff_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

using Line = GitDiffDocument::Line;
using LineKind = GitDiffDocument::LineKind;

// The card list's measures, in view points.
constexpr double listInset = 12;
constexpr double itemSpacing = 12;
constexpr double cardRadius = 12;
constexpr double gutterWidth = 62;
constexpr double dividerWidth = 1;
constexpr double prefixWidth = 14;
constexpr double textTrailing = 8;
constexpr double rowInset = 2;
constexpr double hunkInset = 3.5;
constexpr double hunkTextInset = 8;
constexpr double numberWidth = 28;
constexpr double numberGap = 2;
constexpr int tabColumns = 8;
// A commentable row's add-comment button: an 11-point symbol padded 6 and 2.
constexpr double commentButtonWidth = 11 + 2 * 6;
constexpr double commentButtonHeight = 11 + 2 * 2;
// A comment bubble: padded 10 and 5, a 10-point symbol, 6 apart, a 12-point
// text, at least 4 before the 12-point remove button.
constexpr double bubblePaddingX = 10;
constexpr double bubblePaddingY = 5;
constexpr double bubbleSymbol = 10;
constexpr double bubbleSpacing = 6;
constexpr double bubbleRemove = 12;

// Columns of a row's text in a fixed font, first guessed from its bytes
// without reading them (a row is laid out only when shown): exact for ASCII,
// too many for other UTF-8, too few for tabs. Rows in view are measured and
// corrected as they are drawn.
std::int64_t guessedColumns(const std::string& text) { return std::int64_t(text.size()); }

// The small spinner that stands in for a card's buttons while its file loads.
class MiniSpinner : public QWidget {
 public:
  MiniSpinner() {
    setObjectName("diffLoading");
    setAccessibleName("Loading");
    setFixedSize(14, 14);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }
  void showEvent(QShowEvent*) override {
    if (!ViewStyle::reduceMotion(std::nullopt)) timer_.start();
  }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ViewStyle::color(ColorRole::secondary, ViewStyle::current()), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(QRectF(2, 2, 10, 10), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

// The pressable part of a card's header: chevron, path and counts.
class HeaderToggle : public QAbstractButton {
 public:
  HeaderToggle() {
    setObjectName("diffCardHeader");
    setCursor(Qt::PointingHandCursor);
  }
  void bind(const ChatDiffCard& card) {
    card_ = card;
    setAccessibleName(toQString(card.title));
    setToolTip(toQString(card.title));
    update();
  }
  QSize sizeHint() const override { return {200, 20}; }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const ColorScheme scheme = ViewStyle::current();
    const double height = this->height();
    // Chevron, 12 wide.
    const int chevron = 10;
    const QPixmap symbol =
        SymbolIcon::pixmap(card_.expanded ? "chevron.down" : "chevron.right", chevron,
                           ViewStyle::color(ColorRole::secondary, scheme), devicePixelRatioF());
    painter.drawPixmap(QPointF((12 - chevron) / 2.0, (height - chevron) / 2), symbol);
    // Counts, right-aligned, 4 apart.
    const QFont countFont = ViewStyle::font(11.5, QFont::Medium, true, this);
    const QFontMetricsF countMetrics(countFont);
    double right = width();
    painter.setFont(countFont);
    for (auto label = card_.counts.rbegin(); label != card_.counts.rend(); ++label) {
      const QString text = toQString(label->text);
      const double w = countMetrics.horizontalAdvance(text);
      right -= w;
      painter.setPen(ViewStyle::color(label->color));
      painter.drawText(QRectF(right, 0, w, height), Qt::AlignVCenter | Qt::AlignLeft, text);
      right -= 4;
    }
    // The path, one line, cut in the middle; painted text is never markup.
    const QFont pathFont = ViewStyle::font(13, QFont::Medium, true, this);
    const double left = 12 + 6;
    const double available = std::max(0.0, right - 6 - left);
    painter.setFont(pathFont);
    painter.setPen(ViewStyle::color(ColorRole::primary, scheme));
    const QString path =
        QFontMetricsF(pathFont).elidedText(toQString(card_.title), Qt::ElideMiddle, available);
    painter.drawText(QRectF(left, 0, available, height), Qt::AlignVCenter | Qt::AlignLeft, path);
  }

 private:
  ChatDiffCard card_;
};

// A card's header row: the toggle, then "Full" and "Source" or the spinner.
class CardHeader : public QWidget {
 public:
  explicit CardHeader(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(6);
    toggle = new HeaderToggle;
    row->addWidget(toggle, 1);
    full = makeButton("Full", "diffFull");
    source = makeButton("Source", "diffSource");
    spinner = new MiniSpinner;
    row->addWidget(full);
    row->addWidget(source);
    row->addWidget(spinner);
  }
  void bind(const ChatDiffCard& card) {
    id = card.id;
    path = card.section->path;
    toggle->bind(card);
    full->setVisible(card.tools == ChatDiffCard::Tools::buttons);
    source->setVisible(card.tools == ChatDiffCard::Tools::buttons);
    spinner->setVisible(card.tools == ChatDiffCard::Tools::loading);
  }

  std::int64_t id = -1;
  std::string path;
  HeaderToggle* toggle;
  QPushButton* full;
  QPushButton* source;
  MiniSpinner* spinner;

 private:
  QPushButton* makeButton(const char* text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFont(ViewStyle::font(11, QFont::Medium, false, this));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
  }
};

// The "plus.bubble" button at the end of a row that takes comments.
class AddCommentButton : public QToolButton {
 public:
  explicit AddCommentButton(QWidget* parent) : QToolButton(parent) {
    setObjectName("diffAddComment");
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(11, 11));
    setStyleSheet("QToolButton { border: none; padding: 2px 6px; background: transparent; }");
  }
  void bind(std::int64_t sectionID, std::int64_t lineID, std::int64_t anchor) {
    section = sectionID;
    line = lineID;
    setAccessibleName(QStringLiteral("Add comment on line %1").arg(anchor));
    setToolTip(accessibleName());
    const ViewColor secondary = roleColor(ColorRole::secondary, ViewStyle::current());
    const QColor tint = ViewStyle::color(secondary.withOpacity(secondary.opacity * 0.75));
    setIcon(QIcon(SymbolIcon::pixmap("plus.bubble", 11, tint, devicePixelRatioF())));
  }

  std::int64_t section = -1;
  std::int64_t line = -1;
};

// One comment under its row: the symbol, the text as typed, its remove
// button, on a light blue band across the card.
class CommentBubble : public QWidget {
 public:
  explicit CommentBubble(QWidget* parent) : QWidget(parent) {
    setObjectName("diffCommentBubble");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(int(bubblePaddingX), int(bubblePaddingY), int(bubblePaddingX),
                            int(bubblePaddingY));
    row->setSpacing(int(bubbleSpacing));
    symbol_ = new QLabel;
    symbol_->setFixedSize(int(bubbleSymbol), int(bubbleSymbol));
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    text_ = new QLabel;
    text_->setObjectName("diffCommentText");
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    row->addSpacing(4);
    remove = new QToolButton;
    remove->setObjectName("diffRemoveComment");
    remove->setAccessibleName("Remove comment");
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setIconSize(QSize(int(bubbleRemove), int(bubbleRemove)));
    remove->setStyleSheet("QToolButton { border: none; padding: 0; background: transparent; }");
    row->addWidget(remove, 0, Qt::AlignVCenter);
  }
  void bind(const ChatInlineReviewComment& comment) {
    id = comment.id;
    const ColorScheme scheme = ViewStyle::current();
    const QString text = toQString(comment.comment);
    setAccessibleName(text);
    text_->setText(text);
    text_->setFont(ViewStyle::font(12, QFont::Normal, false, this));
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::primary, scheme));
    text_->setPalette(palette);
    symbol_->setPixmap(SymbolIcon::pixmap("text.bubble.fill", int(bubbleSymbol),
                                          ViewStyle::color(chatGitBlue), devicePixelRatioF()));
    remove->setIcon(QIcon(SymbolIcon::pixmap("xmark.circle.fill", int(bubbleRemove),
                                             ViewStyle::color(ColorRole::secondary, scheme),
                                             devicePixelRatioF())));
  }
  // The text's height at a bubble width of `width`, for placing the rows.
  static double heightFor(const std::string& comment, double width, const QFont& font) {
    const double textWidth = std::max(
        1.0, width - 2 * bubblePaddingX - bubbleSymbol - 2 * bubbleSpacing - 4 - bubbleRemove);
    const QRectF bounds = QFontMetricsF(font).boundingRect(
        QRectF(0, 0, textWidth, 1e9), Qt::TextWordWrap | Qt::TextExpandTabs, toQString(comment));
    return std::ceil(std::max({bounds.height(), bubbleSymbol, bubbleRemove}) + 2 * bubblePaddingY);
  }

  Uuid id;
  QToolButton* remove;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), ViewStyle::color(chatGitBlue.withOpacity(0.1)));
  }
  // Presses on a bubble are not taps on its row.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

 private:
  QLabel* symbol_;
  QLabel* text_;
};

}  // namespace

struct ChatDiffView::Inside {
  struct Row {
    int card = 0;
    int line = 0;
    double top = 0;
    int lines = 1;
    std::int64_t columns = 0;
    // The comment bubbles under the row.
    double bubbles = 0;
  };
  struct Card {
    double top = 0;
    double height = 0;
    double rowsTop = 0;
    int firstRow = 0;
    int rowCount = 0;
    double naturalWidth = 0;
    bool scrollsSideways = false;
  };
  struct Position {
    int row = 0;
    int offset = 0;
    friend auto operator<=>(const Position&, const Position&) = default;
  };

  ChatDiffView& view;
  Actions actions;
  ChatDiffViewState state;

  std::vector<Row> rows;
  std::vector<Card> cards;
  std::vector<double> cardScroll;
  double contentHeight = 0;
  double noticeTop = 0;
  double footerTop = 0;
  double noticeHeight = 0;
  double footerHeight = 0;

  QFont rowFont, gutterFont, hunkFont, dotsFont;
  double charWidth = 7;
  double rowLine = 14;
  double rowAscent = 11;
  double gutterDigit = 6;
  double gutterLine = 12;
  double gutterAscent = 9;
  double hunkLine = 13;
  double headerHeight = 36;
  double scrollBarHeight = 12;

  std::vector<CardHeader*> headers;
  std::vector<AddCommentButton*> addButtons;
  std::vector<CommentBubble*> bubbles;
  QFont bubbleFont;
  // The comments of each (path, anchor), pointing into state.comments.
  std::map<std::pair<std::string, std::int64_t>, std::vector<const ChatInlineReviewComment*>>
      rowComments;
  std::vector<QScrollBar*> sideBars;
  QLabel* notice = nullptr;
  QLabel* footer = nullptr;
  QWidget* empty = nullptr;
  bool remeasure = false;

  std::optional<Position> anchor;
  std::optional<Position> cursor;
  bool dragged = false;

  explicit Inside(ChatDiffView& owner, Actions given) : view(owner), actions(std::move(given)) {}

  const Line& lineOf(const Row& row) const {
    return state.cards[std::size_t(row.card)].section->lines[std::size_t(row.line)];
  }
  double cardWidth() const { return std::max(0.0, view.viewport()->width() - 2 * listInset); }
  double lineHeight(const Line& line) const {
    return line.kind == LineKind::hunkHeader ? hunkLine : rowLine;
  }
  // The row's own lines, without the bubbles under it.
  double textHeight(const Row& row) const {
    const Line& line = lineOf(row);
    const double inset = line.kind == LineKind::hunkHeader ? hunkInset : rowInset;
    return 2 * inset + row.lines * lineHeight(line);
  }
  double rowHeight(const Row& row) const { return textHeight(row) + row.bubbles; }
  bool hasCommentButton(const Line& line) const {
    return state.commenting && ChatDiffContent::takesComments(line);
  }
  const std::vector<const ChatInlineReviewComment*>* commentsOf(const Row& row) const {
    if (rowComments.empty()) return nullptr;
    const Line& line = lineOf(row);
    if (!ChatDiffContent::takesComments(line)) return nullptr;
    const auto found = rowComments.find(
        {state.cards[std::size_t(row.card)].section->path, *ChatDiffContent::anchorNumber(line)});
    return found == rowComments.end() ? nullptr : &found->second;
  }
  double textLeft(const Line& line) const {
    return line.kind == LineKind::hunkHeader ? gutterWidth + dividerWidth + hunkTextInset
                                             : gutterWidth + dividerWidth + prefixWidth;
  }
  double textRight(const Line& line) const {
    if (line.kind == LineKind::hunkHeader) return hunkTextInset;
    return textTrailing + (hasCommentButton(line) ? commentButtonWidth : 0);
  }

  void measureFonts() {
    rowFont = ViewStyle::font(11.5, QFont::Normal, true, &view);
    gutterFont = ViewStyle::font(10, QFont::Normal, true, &view);
    hunkFont = ViewStyle::font(11, QFont::Normal, true, &view);
    dotsFont = gutterFont;
    const QFontMetricsF metrics(rowFont);
    charWidth = metrics.horizontalAdvance(QChar('0'));
    rowLine = metrics.height();
    rowAscent = metrics.ascent();
    const QFontMetricsF gutterMetrics(gutterFont);
    gutterDigit = gutterMetrics.horizontalAdvance(QChar('0'));
    gutterLine = gutterMetrics.height();
    gutterAscent = gutterMetrics.ascent();
    hunkLine = QFontMetricsF(hunkFont).height();
    bubbleFont = ViewStyle::font(12, QFont::Normal, false, &view);
    const double pathLine = QFontMetricsF(ViewStyle::font(13, QFont::Medium, true, &view)).height();
    CardHeader probe(nullptr);
    headerHeight = std::ceil(std::max(pathLine, double(probe.full->sizeHint().height())) + 18);
    scrollBarHeight = QScrollBar(Qt::Horizontal).sizeHint().height();
  }

  int wrappedLines(const Line& line, std::int64_t columnsUsed, double width) const {
    if (!state.wrapLines) return 1;
    const double usable = width - textLeft(line) - textRight(line);
    const double perLine = line.kind == LineKind::hunkHeader ? charWidth * 11 / 11.5 : charWidth;
    const auto columns = std::max<std::int64_t>(1, std::int64_t(usable / perLine));
    const std::int64_t used = std::max<std::int64_t>(1, columnsUsed);
    return int((used + columns - 1) / columns);
  }

  // Places every card and row; rows keep a measured line count until the
  // state or the width changes.
  void relayout(bool keepLines) {
    const double width = cardWidth();
    double y = listInset;
    noticeHeight = 0;
    if (state.actionNotice) {
      notice->setText(toQString(*state.actionNotice));
      noticeHeight = notice->heightForWidth(int(width - 8));
      noticeTop = y;
      y += noticeHeight + itemSpacing;
    }
    if (!keepLines) {
      rows.clear();
      std::size_t total = 0;
      for (const ChatDiffCard& card : state.cards)
        total += card.expanded ? card.section->lines.size() : 0;
      rows.reserve(total);
    }
    rowComments.clear();
    if (state.commenting) {
      for (const ChatInlineReviewComment& comment : state.comments)
        rowComments[{comment.filePath, comment.startLine}].push_back(&comment);
    }
    cards.resize(state.cards.size());
    cardScroll.resize(state.cards.size(), 0);
    std::size_t rowIndex = 0;
    for (std::size_t c = 0; c < state.cards.size(); ++c) {
      const ChatDiffCard& card = state.cards[c];
      Card& box = cards[c];
      box.top = y;
      box.firstRow = int(rowIndex);
      box.rowsTop = y + headerHeight + dividerWidth;
      box.naturalWidth = width;
      double rowY = box.rowsTop;
      if (card.expanded) {
        const auto& lines = card.section->lines;
        for (std::size_t l = 0; l < lines.size(); ++l, ++rowIndex) {
          if (!keepLines) {
            const std::int64_t columns = guessedColumns(lines[l].content);
            rows.push_back({int(c), int(l), 0, wrappedLines(lines[l], columns, width), columns});
          }
          Row& row = rows[rowIndex];
          row.top = rowY;
          row.bubbles = 0;
          if (const auto* under = commentsOf(row)) {
            for (const ChatInlineReviewComment* comment : *under)
              row.bubbles += CommentBubble::heightFor(comment->comment, width, bubbleFont);
          }
          rowY += rowHeight(row);
          if (!state.wrapLines) {
            const double natural =
                textLeft(lines[l]) + double(row.columns) * charWidth + textRight(lines[l]);
            box.naturalWidth = std::max(box.naturalWidth, natural);
          }
        }
      }
      box.rowCount = int(rowIndex) - box.firstRow;
      box.scrollsSideways = !state.wrapLines && card.expanded && box.naturalWidth > width + 0.5;
      if (box.scrollsSideways) rowY += scrollBarHeight;
      box.height = card.expanded ? rowY - y : headerHeight;
      cardScroll[c] = std::clamp(cardScroll[c], 0.0, std::max(0.0, box.naturalWidth - width));
      y += box.height + itemSpacing;
    }
    footerHeight = 0;
    if (state.isTruncated) {
      footerHeight = footer->heightForWidth(int(width)) + 8;
      footerTop = y;
      y += footerHeight + itemSpacing;
    }
    contentHeight = y - itemSpacing + listInset;
    QScrollBar* bar = view.verticalScrollBar();
    bar->setRange(0, std::max(0, int(std::ceil(contentHeight)) - view.viewport()->height()));
    bar->setPageStep(view.viewport()->height());
    bar->setSingleStep(int(rowLine * 3));
    empty->setVisible(state.cards.empty());
    empty->setGeometry(view.viewport()->rect());
    placeChildren();
    view.viewport()->update();
  }

  double scrollY() const { return view.verticalScrollBar()->value(); }

  template <class T>
  T* pooled(std::vector<T*>& pool, std::size_t index, auto make) {
    while (pool.size() <= index) pool.push_back(make());
    return pool[index];
  }

  std::pair<std::size_t, std::size_t> visibleCards() const {
    const double top = scrollY();
    const double bottom = top + view.viewport()->height();
    const auto first = std::partition_point(
        cards.begin(), cards.end(), [&](const Card& card) { return card.top + card.height < top; });
    auto last = first;
    while (last != cards.end() && last->top < bottom) ++last;
    return {std::size_t(first - cards.begin()), std::size_t(last - cards.begin())};
  }

  void placeChildren() {
    const double top = scrollY();
    const auto [first, last] = visibleCards();
    const double width = cardWidth();
    std::size_t used = 0;
    std::size_t barsUsed = 0;
    for (std::size_t c = first; c < last; ++c) {
      CardHeader* header = pooled(headers, used++, [this] {
        auto* made = new CardHeader(view.viewport());
        QObject::connect(made->toggle, &QAbstractButton::clicked, &view, [this, made] {
          if (actions.toggleSection) actions.toggleSection(made->id);
        });
        QObject::connect(made->full, &QPushButton::clicked, &view, [this, made] {
          if (actions.loadFullDiff) actions.loadFullDiff(made->path);
        });
        QObject::connect(made->source, &QPushButton::clicked, &view, [this, made] {
          if (actions.loadSource) actions.loadSource(made->path);
        });
        return made;
      });
      header->bind(state.cards[c]);
      header->setGeometry(QRect(int(listInset), int(std::round(cards[c].top - top)), int(width),
                                int(headerHeight)));
      header->show();
      if (cards[c].scrollsSideways) {
        QScrollBar* bar = pooled(sideBars, barsUsed++, [this] {
          auto* made = new QScrollBar(Qt::Horizontal, view.viewport());
          made->setObjectName("diffCardScroll");
          QObject::connect(made, &QScrollBar::valueChanged, &view, [this, made](int value) {
            const int card = made->property("card").toInt();
            if (card >= 0 && std::size_t(card) < cardScroll.size() &&
                int(cardScroll[std::size_t(card)]) != value) {
              cardScroll[std::size_t(card)] = value;
              view.viewport()->update();
            }
          });
          return made;
        });
        bar->setProperty("card", -1);
        bar->setRange(0, int(std::ceil(cards[c].naturalWidth - width)));
        bar->setPageStep(int(width));
        bar->setValue(int(cardScroll[c]));
        bar->setProperty("card", int(c));
        const double barTop = cards[c].top + cards[c].height - scrollBarHeight;
        bar->setGeometry(QRect(int(listInset + cardRadius / 2), int(std::round(barTop - top)),
                               int(width - cardRadius), int(scrollBarHeight)));
        bar->show();
      }
    }
    placeRowChildren(first, last);
    for (std::size_t i = used; i < headers.size(); ++i) headers[i]->hide();
    for (std::size_t i = barsUsed; i < sideBars.size(); ++i) sideBars[i]->hide();
    notice->setVisible(noticeHeight > 0);
    notice->setGeometry(QRect(int(listInset + 4), int(std::round(noticeTop - top)), int(width - 8),
                              int(noticeHeight)));
    footer->setVisible(footerHeight > 0);
    footer->setGeometry(QRect(int(listInset), int(std::round(footerTop + 4 - top)), int(width),
                              int(footerHeight - 8)));
  }

  // The add-comment buttons and comment bubbles of the rows in view.
  void placeRowChildren(std::size_t firstCard, std::size_t lastCard) {
    const double top = scrollY();
    const double bottom = top + view.viewport()->height();
    const double width = cardWidth();
    std::size_t buttonsUsed = 0;
    std::size_t bubblesUsed = 0;
    for (std::size_t c = firstCard; c < lastCard && state.commenting; ++c) {
      const Card& box = cards[c];
      const auto rowsBegin = rows.begin() + box.firstRow;
      const auto rowsEnd = rowsBegin + box.rowCount;
      auto row = std::partition_point(rowsBegin, rowsEnd,
                                      [&](const Row& r) { return r.top + rowHeight(r) < top; });
      for (; row != rowsEnd && row->top < bottom; ++row) {
        const Line& line = lineOf(*row);
        if (!hasCommentButton(line)) continue;
        AddCommentButton* button = pooled(addButtons, buttonsUsed++, [this] {
          auto* made = new AddCommentButton(view.viewport());
          QObject::connect(made, &QToolButton::clicked, &view, [this, made] {
            if (actions.rowTapped) actions.rowTapped(made->section, made->line);
          });
          return made;
        });
        button->bind(state.cards[c].id, line.id, *ChatDiffContent::anchorNumber(line));
        const double inset = rowInset + (rowLine - commentButtonHeight) / 2;
        button->setGeometry(QRect(int(listInset + width - commentButtonWidth),
                                  int(std::round(row->top + inset - top)), int(commentButtonWidth),
                                  int(commentButtonHeight)));
        button->show();
        button->raise();
        const auto* under = commentsOf(*row);
        if (!under) continue;
        double y = row->top + textHeight(*row);
        for (const ChatInlineReviewComment* comment : *under) {
          CommentBubble* bubble = pooled(bubbles, bubblesUsed++, [this] {
            auto* made = new CommentBubble(view.viewport());
            QObject::connect(made->remove, &QToolButton::clicked, &view, [this, made] {
              if (actions.removeComment) actions.removeComment(made->id);
            });
            return made;
          });
          bubble->bind(*comment);
          const double height = CommentBubble::heightFor(comment->comment, width, bubbleFont);
          bubble->setGeometry(
              QRect(int(listInset), int(std::round(y - top)), int(width), int(std::round(height))));
          bubble->show();
          y += height;
        }
      }
    }
    for (std::size_t i = buttonsUsed; i < addButtons.size(); ++i) addButtons[i]->hide();
    for (std::size_t i = bubblesUsed; i < bubbles.size(); ++i) bubbles[i]->hide();
  }

  std::unique_ptr<QTextLayout> layoutFor(const Row& row, double width) const {
    const Line& line = lineOf(row);
    QString text = toQString(line.content);
    if (text.isEmpty()) text = " ";
    auto made =
        std::make_unique<QTextLayout>(text, line.kind == LineKind::hunkHeader ? hunkFont : rowFont);
    QTextLayout& layout = *made;
    QTextOption option;
    option.setWrapMode(state.wrapLines ? QTextOption::WrapAnywhere : QTextOption::NoWrap);
    option.setTabStopDistance(charWidth * tabColumns);
    layout.setTextOption(option);
    layout.beginLayout();
    const double usable = state.wrapLines ? width - textLeft(line) - textRight(line) : 1e9;
    double y = 0;
    for (QTextLine textLine = layout.createLine(); textLine.isValid();
         textLine = layout.createLine()) {
      textLine.setLineWidth(usable);
      textLine.setPosition(QPointF(0, y));
      y += textLine.height();
    }
    layout.endLayout();
    return made;
  }

  // The row under a viewport point, and the character there.
  std::optional<Position> positionAt(QPointF point) const {
    const double y = point.y() + scrollY();
    const auto found = std::partition_point(
        rows.begin(), rows.end(), [&](const Row& row) { return row.top + rowHeight(row) <= y; });
    if (found == rows.end() || found->top > y) return std::nullopt;
    const Row& row = *found;
    const Card& box = cards[std::size_t(row.card)];
    if (row.top < box.rowsTop ||
        std::size_t(row.line) >= state.cards[std::size_t(row.card)].section->lines.size()) {
      return std::nullopt;
    }
    const Line& line = lineOf(row);
    const auto made = layoutFor(row, cardWidth());
    const QTextLayout& layout = *made;
    const double inset = line.kind == LineKind::hunkHeader ? hunkInset : rowInset;
    const double x = point.x() - listInset + cardScroll[std::size_t(row.card)] - textLeft(line);
    const double localY = y - row.top - inset;
    int offset = 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
      const QTextLine textLine = layout.lineAt(i);
      if (localY < textLine.y() + textLine.height() || i == layout.lineCount() - 1) {
        offset = textLine.xToCursor(x);
        break;
      }
    }
    if (line.content.empty()) offset = 0;
    return Position{int(found - rows.begin()), offset};
  }

  std::pair<Position, Position> selection() const { return std::minmax(*anchor, *cursor); }

  QString selectedText() const {
    if (!anchor || !cursor || *anchor == *cursor) return {};
    const auto [from, to] = selection();
    QStringList parts;
    for (int r = from.row; r <= to.row; ++r) {
      const QString text = toQString(lineOf(rows[std::size_t(r)]).content);
      const int start = r == from.row ? from.offset : 0;
      const int end = r == to.row ? to.offset : int(text.size());
      parts << text.mid(start, std::max(0, end - start));
    }
    return parts.join('\n');
  }

  // Paints the window's colour outside the card's rounded corners, over
  // whatever the rows drew there.
  static void cutCorners(QPainter& painter, const QRectF& card, const QColor& window) {
    const double r = cardRadius;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(window);
    const QRectF seen = painter.clipBoundingRect();
    for (const auto& [corner, start] :
         {std::pair{card.topLeft(), 90.0}, std::pair{card.topRight() - QPointF(r, 0), 0.0},
          std::pair{card.bottomLeft() - QPointF(0, r), 180.0},
          std::pair{card.bottomRight() - QPointF(r, r), 270.0}}) {
      const QRectF square(corner, QSizeF(r, r));
      if (!seen.isEmpty() && !seen.intersects(square)) continue;
      // The quarter disc about the corner's centre stays; the rest goes.
      const bool left = start == 90.0 || start == 180.0;
      const bool upper = start == 90.0 || start == 0.0;
      const QPointF centre(left ? square.right() : square.left(),
                           upper ? square.bottom() : square.top());
      QPainterPath inside(centre);
      inside.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), start, 90);
      inside.closeSubpath();
      QPainterPath outside;
      outside.addRect(square);
      painter.drawPath(outside.subtracted(inside));
    }
    painter.restore();
  }

  void paint(QPainter& painter) {
    const ColorScheme scheme = ViewStyle::current();
    const QColor window = ViewStyle::color(ColorRole::windowBackground, scheme);
    painter.fillRect(view.viewport()->rect(), window);
    const double top = scrollY();
    const double bottom = top + view.viewport()->height();
    const double width = cardWidth();
    const auto [first, last] = visibleCards();
    const bool dark = scheme == ColorScheme::dark;
    const QColor card = ViewStyle::color(ColorRole::controlBackground, scheme);
    const QColor gutter =
        ViewStyle::color(roleColor(ColorRole::primary, scheme).withOpacity(dark ? 0.04 : 0.028));
    const QColor divider =
        ViewStyle::color(roleColor(ColorRole::primary, scheme).withOpacity(0.08));
    const QColor primary = ViewStyle::color(ColorRole::primary, scheme);
    const QColor secondary = ViewStyle::color(ColorRole::secondary, scheme);
    const QColor tertiary = ViewStyle::color(ColorRole::tertiary, scheme);
    std::optional<std::pair<Position, Position>> selected;
    if (anchor && cursor && *anchor != *cursor) selected = selection();
    const QColor highlight = view.palette().color(QPalette::Highlight);

    painter.translate(0, -top);
    for (std::size_t c = first; c < last; ++c) {
      const Card& box = cards[c];
      const QRectF cardRect(listInset, box.top, width, box.height);
      painter.save();
      // A rectangular clip is cheap; the rounded corners are cut afterwards.
      painter.setClipRect(
          cardRect.intersected(QRectF(0, top, view.viewport()->width(), bottom - top)));
      painter.fillRect(cardRect, card);
      if (box.rowCount > 0) {
        painter.fillRect(QRectF(listInset, box.top + headerHeight, width, dividerWidth), divider);
      }
      const double shift = cardScroll[c];
      const double rowWidth = std::max(width, box.naturalWidth);
      const auto rowsBegin = rows.begin() + box.firstRow;
      const auto rowsEnd = rowsBegin + box.rowCount;
      auto row = std::partition_point(rowsBegin, rowsEnd,
                                      [&](const Row& r) { return r.top + rowHeight(r) < top; });
      for (; row != rowsEnd && row->top < bottom; ++row) {
        const Line& line = lineOf(*row);
        const double height = textHeight(*row);
        const double x = listInset - shift;
        const QRectF rowRect(x, row->top, rowWidth, height);
        switch (line.kind) {
          case LineKind::addition:
            painter.fillRect(rowRect,
                             ViewStyle::color(chatGitGreen.withOpacity(dark ? 0.17 : 0.1)));
            break;
          case LineKind::deletion:
            painter.fillRect(rowRect, ViewStyle::color(chatGitRed.withOpacity(dark ? 0.17 : 0.09)));
            break;
          case LineKind::hunkHeader:
            painter.fillRect(
                rowRect,
                ViewStyle::color(
                    roleColor(ColorRole::primary, scheme).withOpacity(dark ? 0.05 : 0.035)));
            break;
          case LineKind::context:
          case LineKind::meta:
            break;
        }
        painter.fillRect(QRectF(x, row->top, gutterWidth, height), gutter);
        painter.fillRect(QRectF(x + gutterWidth, row->top, dividerWidth, height), divider);

        const auto made = layoutFor(*row, width);
        QTextLayout& layout = *made;
        if (layout.lineCount() != row->lines) {
          row->lines = layout.lineCount();
          remeasure = true;
        }
        if (!state.wrapLines && layout.lineCount() > 0) {
          const auto columns =
              std::int64_t(std::ceil(layout.lineAt(0).naturalTextWidth() / charWidth));
          if (columns != row->columns) {
            row->columns = columns;
            remeasure = true;
          }
        }
        const bool hunk = line.kind == LineKind::hunkHeader;
        const double inset = hunk ? hunkInset : rowInset;
        // Short fixed-font texts are placed by hand: drawing at a point skips
        // the layout that drawing in a rectangle does.
        if (hunk) {
          painter.setFont(dotsFont);
          painter.setPen(tertiary);
          painter.drawText(QPointF(x + (gutterWidth - 3 * gutterDigit) / 2,
                                   row->top + inset + (hunkLine - gutterLine) / 2 + gutterAscent),
                           QStringLiteral("\u00B7\u00B7\u00B7"));
        } else {
          painter.setFont(gutterFont);
          painter.setPen(secondary);
          const double baseline = row->top + rowInset + (rowLine - gutterLine) / 2 + gutterAscent;
          const auto drawNumber = [&](const std::optional<std::int64_t>& n, double right) {
            if (!n) return;
            const QString text = QString::number(*n);
            painter.drawText(QPointF(right - double(text.size()) * gutterDigit, baseline), text);
          };
          drawNumber(line.oldLineNumber, x + numberWidth);
          drawNumber(line.newLineNumber, x + 2 * numberWidth + numberGap);
          QColor tint = secondary;
          if (line.kind == LineKind::addition) tint = ViewStyle::color(chatGitGreen);
          if (line.kind == LineKind::deletion) tint = ViewStyle::color(chatGitRed);
          painter.setFont(rowFont);
          painter.setPen(tint);
          painter.drawText(QPointF(x + gutterWidth + dividerWidth + (prefixWidth - charWidth) / 2,
                                   row->top + rowInset + rowAscent),
                           toQString(line.prefixSymbol));
        }
        painter.setPen(hunk || line.kind == LineKind::meta ? secondary : primary);
        QList<QTextLayout::FormatRange> ranges;
        const int index = int(row - rows.begin());
        if (selected && index >= selected->first.row && index <= selected->second.row) {
          const int start = index == selected->first.row ? selected->first.offset : 0;
          const int end =
              index == selected->second.row ? selected->second.offset : int(layout.text().size());
          QTextLayout::FormatRange range;
          range.start = start;
          range.length = std::max(0, end - start);
          range.format.setBackground(highlight);
          range.format.setForeground(view.palette().color(QPalette::HighlightedText));
          ranges << range;
        }
        layout.draw(&painter, QPointF(x + textLeft(line), row->top + inset), ranges);
      }
      painter.restore();
      cutCorners(painter, cardRect, window);
    }
    if (remeasure) {
      remeasure = false;
      QTimer::singleShot(0, &view, [this] { relayout(true); });
    }
  }
};

ChatDiffView::ChatDiffView(Actions actions, QWidget* parent)
    : QAbstractScrollArea(parent), inside_(std::make_unique<Inside>(*this, std::move(actions))) {
  setObjectName("diffViewer");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setCursor(Qt::IBeamCursor);

  Inside& in = *inside_;
  in.notice = new QLabel(viewport());
  in.notice->setObjectName("diffNotice");
  in.notice->setTextFormat(Qt::PlainText);
  in.notice->setWordWrap(true);
  in.footer = new QLabel(toQString(std::string(ChatDiffContent::truncationText)), viewport());
  in.footer->setObjectName("diffTruncation");
  in.footer->setTextFormat(Qt::PlainText);
  in.footer->setAlignment(Qt::AlignCenter);
  in.footer->setWordWrap(true);

  in.empty = new QWidget(viewport());
  in.empty->setObjectName("diffEmpty");
  auto* column = new QVBoxLayout(in.empty);
  column->addStretch();
  auto* symbol = new QLabel;
  symbol->setObjectName("diffEmptySymbol");
  symbol->setAlignment(Qt::AlignCenter);
  column->addWidget(symbol);
  auto* title = new QLabel(toQString(std::string(ChatDiffContent::noChangesTitle)));
  title->setObjectName("diffEmptyTitle");
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addStretch();

  in.measureFonts();
  changeEvent(nullptr);
  in.relayout(false);
}

ChatDiffView::~ChatDiffView() = default;

void ChatDiffView::setState(ChatDiffViewState state) {
  Inside& in = *inside_;
  const bool sameRows = state.wrapLines == in.state.wrapLines &&
                        state.cards.size() == in.state.cards.size() &&
                        std::equal(state.cards.begin(), state.cards.end(), in.state.cards.begin(),
                                   [](const ChatDiffCard& a, const ChatDiffCard& b) {
                                     return a.section == b.section && a.expanded == b.expanded;
                                   });
  in.state = std::move(state);
  if (!sameRows) {
    in.anchor.reset();
    in.cursor.reset();
  }
  in.relayout(sameRows);
}

const ChatDiffViewState& ChatDiffView::state() const { return inside_->state; }

QString ChatDiffView::selectedText() const { return inside_->selectedText(); }

void ChatDiffView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  inside_->paint(painter);
}

void ChatDiffView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  inside_->relayout(false);
}

void ChatDiffView::scrollContentsBy(int, int) {
  inside_->placeChildren();
  viewport()->update();
}

void ChatDiffView::mousePressEvent(QMouseEvent* event) {
  Inside& in = *inside_;
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  in.anchor = in.positionAt(event->position());
  in.cursor = in.anchor;
  in.dragged = false;
  viewport()->update();
}

void ChatDiffView::mouseMoveEvent(QMouseEvent* event) {
  Inside& in = *inside_;
  if (!in.anchor || !(event->buttons() & Qt::LeftButton)) return;
  if (auto position = in.positionAt(event->position())) {
    in.dragged = in.dragged || *position != *in.anchor;
    in.cursor = position;
    viewport()->update();
  }
}

void ChatDiffView::mouseReleaseEvent(QMouseEvent* event) {
  Inside& in = *inside_;
  if (event->button() != Qt::LeftButton || !in.anchor) return;
  if (!in.dragged && in.actions.rowTapped) {
    const auto& row = in.rows[std::size_t(in.anchor->row)];
    const Line& line = in.lineOf(row);
    if (line.kind != LineKind::hunkHeader)
      in.actions.rowTapped(in.state.cards[std::size_t(row.card)].id, line.id);
  }
}

void ChatDiffView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click selects the row's whole text.
  Inside& in = *inside_;
  if (auto position = in.positionAt(event->position())) {
    in.anchor = Inside::Position{position->row, 0};
    in.cursor = Inside::Position{
        position->row,
        int(toQString(in.lineOf(in.rows[std::size_t(position->row)]).content).size())};
    in.dragged = true;
    viewport()->update();
  }
}

void ChatDiffView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    const QString text = selectedText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void ChatDiffView::wheelEvent(QWheelEvent* event) {
  Inside& in = *inside_;
  // Sideways over a card that scrolls sideways moves that card alone.
  const int sideways = event->angleDelta().x() != 0               ? event->angleDelta().x()
                       : (event->modifiers() & Qt::ShiftModifier) ? event->angleDelta().y()
                                                                  : 0;
  if (sideways != 0) {
    const double y = event->position().y() + in.scrollY();
    for (std::size_t c = 0; c < in.cards.size(); ++c) {
      const auto& box = in.cards[c];
      if (box.scrollsSideways && y >= box.top && y < box.top + box.height) {
        in.cardScroll[c] =
            std::clamp(in.cardScroll[c] - sideways / 2.0, 0.0, box.naturalWidth - in.cardWidth());
        in.placeChildren();
        viewport()->update();
        return;
      }
    }
    return;
  }
  QAbstractScrollArea::wheelEvent(event);
}

void ChatDiffView::changeEvent(QEvent* event) {
  if (event) QAbstractScrollArea::changeEvent(event);
  if (event && event->type() != QEvent::PaletteChange && event->type() != QEvent::FontChange)
    return;
  Inside& in = *inside_;
  const ColorScheme scheme = ViewStyle::current();
  const QColor secondary = ViewStyle::color(ColorRole::secondary, scheme);
  for (QLabel* label : {in.notice, in.footer}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
    label->setFont(ViewStyle::font(10, QFont::Normal, false, this));
  }
  if (auto* symbol = in.empty->findChild<QLabel*>("diffEmptySymbol")) {
    symbol->setPixmap(
        SymbolIcon::pixmap(ChatDiffContent::noChangesSymbol, 40, secondary, devicePixelRatioF()));
  }
  if (event) {
    in.measureFonts();
    in.relayout(false);
  }
}

}  // namespace hx
