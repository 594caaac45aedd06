#include "remote/chatviews/qt/chat_approval_bar_view.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

QColor tintOf(const ChatApprovalButton& button) {
  return ViewStyle::color(button.destructive ? roleColor(ColorRole::red, ViewStyle::current())
                                             : chatGitBlue);
}

// Prominent buttons are filled with their tint, bordered ones outlined in it.
void styleButton(QPushButton* button, const ChatApprovalButton& model) {
  const QColor tint = tintOf(model);
  const QString colour = tint.name(QColor::HexRgb);
  if (model.prominent) {
    button->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; "
                                  "border-radius: 6px; padding: 3px 10px; }"
                                  "QPushButton:disabled { background: %1; color: #ddffffff; }")
                              .arg(colour));
  } else {
    const QString text = model.destructive ? colour : "palette(text)";
    button->setStyleSheet(QString("QPushButton { color: %1; border: 1px solid %2; "
                                  "border-radius: 6px; padding: 3px 10px; }")
                              .arg(text, colour));
  }
  button->setEnabled(model.enabled);
  if (model.action == ChatApprovalButton::Action::openLink)
    button->setIcon(SymbolIcon::icon(ChatApprovalBar::linkSymbol));
}

QLabel* styledLabel(const std::string& text, double points, QFont::Weight weight, ColorRole role,
                    bool monospaced = false) {
  auto* label = new QLabel(toQString(text));
  label->setTextFormat(Qt::PlainText);
  label->setFont(ViewStyle::font(points, weight, monospaced));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ViewStyle::color(role, ViewStyle::current()));
  label->setPalette(palette);
  return label;
}

QLabel* symbolLabel(std::string_view symbol, int size, const QColor& tint) {
  auto* label = new QLabel;
  label->setPixmap(SymbolIcon::pixmap(symbol, size, tint, label->devicePixelRatioF()));
  return label;
}

// A rounded panel over the control background with an orange hairline.
class ApprovalPanel : public QFrame {
 public:
  ApprovalPanel(double radius, double borderOpacity, bool capsule)
      : radius_(radius), borderOpacity_(borderOpacity), capsule_(capsule) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = ViewStyle::current();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double r = capsule_ ? box.height() / 2 : radius_;
    QPainterPath shape;
    shape.addRoundedRect(box, r, r);
    painter.fillPath(shape, ViewStyle::color(ColorRole::controlBackground, scheme));
    painter.setPen(QPen(
        ViewStyle::color(roleColor(ColorRole::orange, scheme).withOpacity(borderOpacity_)), 1));
    painter.drawPath(shape);
  }

 private:
  double radius_;
  double borderOpacity_;
  bool capsule_;
};

QWidget* linkHost(const ChatApprovalLink& link) {
  QLabel* host = styledLabel(link.host, 11, QFont::Normal, ColorRole::secondary);
  host->setObjectName("approvalLinkHost");
  return host;
}

// The answer field of 1 to 4 lines, growing with its text.
class GrowingAnswerField : public QPlainTextEdit {
 public:
  GrowingAnswerField() {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { fit(); });
    fit();
  }

 private:
  void fit() {
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
      lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    setVerticalScrollBarPolicy(lines > 4 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    lines = std::clamp(lines, 1, 4);
    const int margins = int(std::ceil(document()->documentMargin() * 2)) + frameWidth() * 2;
    setFixedHeight(fontMetrics().lineSpacing() * lines + margins);
  }
};

}  // namespace

ChatApprovalBarActions ChatApprovalBarActions::on(
    std::function<void(std::function<void(ChatApprovalBar&)>)> post) {
  ChatApprovalBarActions a;
  a.pressCardButton = [post](std::size_t i) {
    post([i](ChatApprovalBar& b) { b.pressCardButton(i); });
  };
  a.openDetails = [post] { post([](ChatApprovalBar& b) { b.openDetails(); }); };
  a.viewOtherChat = [post] { post([](ChatApprovalBar& b) { b.viewOtherChat(); }); };
  a.cancelSheet = [post] { post([](ChatApprovalBar& b) { b.cancelSheet(); }); };
  a.confirmSheet = [post] { post([](ChatApprovalBar& b) { b.confirmSheet(); }); };
  a.pressSheetDecision = [post](std::size_t i) {
    post([i](ChatApprovalBar& b) { b.pressSheetDecision(i); });
  };
  a.openSheetLink = [post] { post([](ChatApprovalBar& b) { b.openSheetLink(); }); };
  a.closeSheet = [post] { post([](ChatApprovalBar& b) { b.closeSheet(); }); };
  a.setToggle = [post](const std::string& q, bool on) {
    post([q, on](ChatApprovalBar& b) { b.setToggle(q, on); });
  };
  a.chooseChoice = [post](const std::string& q, const std::string& choice) {
    post([q, choice](ChatApprovalBar& b) { b.chooseChoice(q, choice); });
  };
  a.chooseOther = [post](const std::string& q) {
    post([q](ChatApprovalBar& b) { b.chooseOther(q); });
  };
  a.setAnswer = [post](const std::string& q, const std::string& text, EditedText::Token edit) {
    post([q, text, edit = std::move(edit)](ChatApprovalBar& b) { b.setAnswer(q, text); });
  };
  return a;
}

// --- The sheet ---

struct ChatApprovalSheetDialog::Question {
  QCheckBox* toggle = nullptr;
  std::vector<QPushButton*> choices;
  QPushButton* other = nullptr;
  QLineEdit* secret = nullptr;
  GrowingAnswerField* field = nullptr;
  EditedText edits;

  QWidget* answerWidget() const {
    return secret ? static_cast<QWidget*>(secret) : static_cast<QWidget*>(field);
  }
};

namespace {

QIcon selectionIcon(bool selected) {
  if (selected)
    return QIcon(SymbolIcon::pixmap("checkmark.circle.fill", 16, ViewStyle::color(chatGitBlue)));
  return QIcon(SymbolIcon::ring(16, ViewStyle::color(ColorRole::secondary, ViewStyle::current())));
}

QPushButton* selectionRow(const std::string& text, const std::string& description) {
  std::string shown = text;
  if (!description.empty()) shown += "\n" + description;
  auto* row = new QPushButton(literalText(shown));
  row->setFlat(true);
  row->setAccessibleName(toQString(text));
  row->setStyleSheet("QPushButton { text-align: left; padding: 3px; }");
  return row;
}

}  // namespace

ChatApprovalSheetDialog::ChatApprovalSheetDialog(const ChatApprovalSheet& sheet,
                                                 ChatApprovalBarActions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  setObjectName("approvalSheet");
  setWindowTitle(toQString(sheet.title));
  setMinimumSize(450, 320);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The toolbar: the cancellation slot leading, the confirmation trailing.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(12, 8, 12, 8);
  auto* cancel = new QPushButton(literalText(sheet.cancelLabel));
  connect(cancel, &QPushButton::clicked, this, [this] { actions_.cancelSheet(); });
  cancel_ = cancel;
  toolbar->addWidget(cancel);
  toolbar->addStretch(1);
  if (sheet.confirmLabel) {
    auto* confirm = new QPushButton(literalText(*sheet.confirmLabel));
    confirm->setDefault(true);
    connect(confirm, &QPushButton::clicked, this, [this] { actions_.confirmSheet(); });
    confirm_ = confirm;
    toolbar->addWidget(confirm);
  }
  outer->addLayout(toolbar);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setSpacing(10);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);
  if (sheet.isQuestion) {
    buildForm(sheet, column);
  } else {
    buildDecisionPage(sheet, column);
    if (!sheet.decisions.empty()) {
      auto* divider = new QFrame;
      divider->setFrameShape(QFrame::HLine);
      outer->addWidget(divider);
      auto* decisions = new QVBoxLayout;
      decisions->setSpacing(8);
      decisions->setContentsMargins(12, 12, 12, 12);
      for (std::size_t i = 0; i < sheet.decisions.size(); ++i) {
        auto* button = new QPushButton(literalText(sheet.decisions[i].label));
        styleButton(button, sheet.decisions[i]);
        connect(button, &QPushButton::clicked, this, [this, i] { actions_.pressSheetDecision(i); });
        decisionButtons_.push_back(button);
        decisions->addWidget(button);
      }
      outer->addLayout(decisions);
    }
  }
  column->addStretch(1);
  setState(sheet);
}

void ChatApprovalSheetDialog::buildDecisionPage(const ChatApprovalSheet& sheet, QVBoxLayout* page) {
  if (sheet.link) {
    auto* row = new QHBoxLayout;
    auto* open = new QPushButton("Open Authorization URL");
    styleButton(open, {.action = ChatApprovalButton::Action::openLink, .prominent = true});
    connect(open, &QPushButton::clicked, this, [this] { actions_.openSheetLink(); });
    row->addWidget(open);
    row->addWidget(linkHost(*sheet.link));
    row->addStretch(1);
    page->addLayout(row);
  }
  QLabel* detail = styledLabel(sheet.detail, 13, QFont::Normal, ColorRole::primary, true);
  detail->setObjectName("approvalDetail");
  detail->setWordWrap(true);
  detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  page->addWidget(detail);
}

void ChatApprovalSheetDialog::buildForm(const ChatApprovalSheet& sheet, QVBoxLayout* page) {
  const auto heading = [](const std::string& text) {
    return styledLabel(text, 11, QFont::DemiBold, ColorRole::secondary);
  };
  if (sheet.detailSection) {
    page->addWidget(heading(*sheet.detailSection));
    QLabel* detail = styledLabel(sheet.detail, 12, QFont::Normal, ColorRole::secondary);
    detail->setWordWrap(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    page->addWidget(detail);
  }
  for (const ChatApprovalQuestionSection& section : sheet.sections) {
    auto question = std::make_shared<Question>();
    const std::string id = section.id;
    page->addWidget(heading(section.header));
    if (section.text) {
      QLabel* text = styledLabel(*section.text, 13, QFont::Normal, ColorRole::secondary);
      text->setWordWrap(true);
      page->addWidget(text);
    }
    using Input = ChatApprovalQuestionSection::Input;
    if (section.input == Input::toggle) {
      question->toggle = new QCheckBox(literalText(section.toggleLabel));
      connect(question->toggle, &QCheckBox::toggled, this,
              [this, id](bool on) { actions_.setToggle(id, on); });
      page->addWidget(question->toggle);
    }
    for (const ChatApprovalChoiceRow& row : section.choices) {
      QPushButton* button = selectionRow(row.choice, row.description);
      connect(button, &QPushButton::clicked, this,
              [this, id, choice = row.choice] { actions_.chooseChoice(id, choice); });
      question->choices.push_back(button);
      page->addWidget(button);
    }
    if (section.otherSelected) {
      question->other = selectionRow("Other…", "");
      connect(question->other, &QPushButton::clicked, this,
              [this, id] { actions_.chooseOther(id); });
      page->addWidget(question->other);
    }
    if (section.input != Input::toggle) {
      if (section.secret) {
        question->secret = new QLineEdit;
        question->secret->setEchoMode(QLineEdit::Password);
        question->secret->setPlaceholderText(toQString(section.prompt));
        connect(question->secret, &QLineEdit::textEdited, this,
                [this, id, q = question.get()](const QString& text) {
                  actions_.setAnswer(id, text.toStdString(), q->edits.posting());
                });
      } else {
        question->field = new GrowingAnswerField;
        question->field->setPlaceholderText(toQString(section.prompt));
        connect(question->field, &QPlainTextEdit::textChanged, this,
                [this, id, q = question.get()] {
                  actions_.setAnswer(id, q->field->toPlainText().toStdString(),
                                     q->edits.posting());
                });
      }
      question->answerWidget()->setObjectName(toQString("approvalAnswer-" + id));
      question->answerWidget()->setAccessibleName(toQString(section.header));
      page->addWidget(question->answerWidget());
    }
    questions_[id] = std::move(question);
  }
}

void ChatApprovalSheetDialog::setState(const ChatApprovalSheet& sheet) {
  cancel_->setEnabled(sheet.cancelEnabled);
  if (confirm_) confirm_->setEnabled(sheet.confirmEnabled);
  for (std::size_t i = 0; i < decisionButtons_.size() && i < sheet.decisions.size(); ++i)
    decisionButtons_[i]->setEnabled(sheet.decisions[i].enabled);
  for (const ChatApprovalQuestionSection& section : sheet.sections) {
    const auto found = questions_.find(section.id);
    if (found == questions_.end()) continue;
    Question& q = *found->second;
    if (q.toggle && q.toggle->isChecked() != section.toggleOn) {
      const QSignalBlocker quiet(q.toggle);
      q.toggle->setChecked(section.toggleOn);
    }
    for (std::size_t i = 0; i < q.choices.size() && i < section.choices.size(); ++i)
      q.choices[i]->setIcon(selectionIcon(section.choices[i].selected));
    if (q.other) q.other->setIcon(selectionIcon(section.otherSelected.value_or(false)));
    const QString answer = toQString(section.answer);
    if (q.secret) q.edits.show(*q.secret, answer);
    if (q.field) q.edits.show(*q.field, answer);
    if (QWidget* field = q.answerWidget()) field->setVisible(section.showsField);
  }
}

void ChatApprovalSheetDialog::reject() { actions_.closeSheet(); }

// --- The bar ---

ChatApprovalBarView::ChatApprovalBarView(ChatApprovalBarActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName("approvalBar");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  rebuild();
}

void ChatApprovalBarView::openLink(const std::string& url) {
  QProcess::startDetached("xdg-open", {toQString(url)});
}

void ChatApprovalBarView::setState(const ChatApprovalBarState& state) {
  const bool redraw = state.card != state_.card || state.hint != state_.hint;
  state_ = state;
  if (redraw) rebuild();
  setVisible(state.card || state.hint);
  if (sheet_ && (!state.sheet || state.sheet->approval != sheetOf_)) {
    sheet_->hide();
    sheet_->setParent(nullptr);
    sheet_->deleteLater();
    sheet_ = nullptr;
  }
  if (state.sheet && !sheet_) {
    sheetOf_ = state.sheet->approval;
    sheet_ = new ChatApprovalSheetDialog(*state.sheet, actions_, this);
    sheet_->show();
  } else if (state.sheet) {
    sheet_->setState(*state.sheet);
  }
}

void ChatApprovalBarView::rebuild() {
  if (content_) {
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
    content_ = nullptr;
  }
  if (!state_.card && !state_.hint) return;
  const ColorScheme scheme = ViewStyle::current();
  const QColor orange = ViewStyle::color(ColorRole::orange, scheme);

  if (const auto& hint = state_.hint) {
    auto* panel = new ApprovalPanel(0, 0.3, true);
    panel->setObjectName("approvalHint");
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    row->addWidget(symbolLabel(ChatApprovalBar::hintSymbol, 14, orange));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(styledLabel(hint->title, 12, QFont::DemiBold, ColorRole::primary));
    QLabel* waiting = styledLabel(hint->waiting, 11, QFont::Normal, ColorRole::secondary);
    waiting->setObjectName("approvalWaiting");
    texts->addWidget(waiting);
    row->addLayout(texts);
    row->addStretch(1);
    auto* view = new QPushButton("View");
    styleButton(view, {.prominent = true});
    connect(view, &QPushButton::clicked, this, [this] { actions_.viewOtherChat(); });
    row->addWidget(view);
    content_ = panel;
    layout()->addWidget(panel);
    return;
  }

  const ChatApprovalCard& card = *state_.card;
  auto* panel = new ApprovalPanel(12, 0.28, false);
  panel->setObjectName("approvalCard");
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  QLabel* symbol = symbolLabel(card.symbol, 14, orange);
  symbol->setContentsMargins(0, 2, 0, 0);
  header->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  QLabel* title = styledLabel(card.title, 13, QFont::DemiBold, ColorRole::primary);
  title->setObjectName("approvalTitle");
  titleLine->addWidget(title);
  if (card.badge) {
    QLabel* badge = styledLabel(*card.badge, 10, QFont::Medium, ColorRole::primary);
    badge->setObjectName("approvalBadge");
    badge->setContentsMargins(6, 2, 6, 2);
    badge->setStyleSheet(
        QString("QLabel { background: %1; border-radius: 7px; }")
            .arg(ViewStyle::color(ColorRole::quaternary, scheme).name(QColor::HexArgb)));
    badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    titleLine->addWidget(badge, 0, Qt::AlignVCenter);
  }
  titleLine->addStretch(1);
  texts->addLayout(titleLine);
  QLabel* summary = card.summaryIsCommand
                        ? styledLabel(card.summary, 11.5, QFont::Normal, ColorRole::primary, true)
                        : styledLabel(card.summary, 12, QFont::Normal, ColorRole::secondary);
  summary->setObjectName("approvalSummary");
  summary->setWordWrap(true);
  summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
  texts->addWidget(summary);
  header->addLayout(texts, 1);
  auto* expand = new QToolButton;
  expand->setAutoRaise(true);
  expand->setAccessibleName("Show details");
  expand->setIcon(QIcon(SymbolIcon::pixmap(ChatApprovalBar::expandSymbol, 11,
                                           ViewStyle::color(ColorRole::secondary, scheme))));
  connect(expand, &QToolButton::clicked, this, [this] { actions_.openDetails(); });
  header->addWidget(expand, 0, Qt::AlignTop);
  column->addLayout(header);

  auto* strip = new QWidget;
  auto* actionsRow = new QHBoxLayout(strip);
  actionsRow->setContentsMargins(0, 0, 0, 0);
  actionsRow->setSpacing(8);
  if (card.isQuestion) actionsRow->addStretch(1);
  for (std::size_t i = 0; i < card.buttons.size(); ++i) {
    const ChatApprovalButton& model = card.buttons[i];
    auto* button = new QPushButton(literalText(model.label));
    styleButton(button, model);
    connect(button, &QPushButton::clicked, this, [this, i] { actions_.pressCardButton(i); });
    actionsRow->addWidget(button);
    if (model.action == ChatApprovalButton::Action::openLink && card.link)
      actionsRow->addWidget(linkHost(*card.link));
  }
  if (card.isQuestion) {
    column->addWidget(strip);
  } else {
    // Many decisions scroll sideways rather than squeeze.
    actionsRow->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(strip);
    scroll->setFixedHeight(strip->sizeHint().height());
    scroll->setStyleSheet(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    column->addWidget(scroll);
  }
  content_ = panel;
  layout()->addWidget(panel);
}

}  // namespace hx
