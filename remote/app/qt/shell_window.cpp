#include "remote/app/qt/shell_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace hx {

namespace {

QString transcriptOf(const ShellWindowView& view) {
  std::string text;
  for (const ShellWindowView::Entry& entry : view.entries) {
    if (entry.prompt) text += *entry.prompt + "\n";
    text += entry.output;
    if (!entry.output.empty() && entry.output.back() != '\n') text += "\n";
    if (entry.status) text += "[" + *entry.status + "]\n";
  }
  return QString::fromStdString(text);
}

}  // namespace

ShellWindow::ShellWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("shellWindow");
  auto* layout = new QVBoxLayout(this);

  transcript_ = new QPlainTextEdit(this);
  transcript_->setObjectName("shellTranscript");
  transcript_->setAccessibleName("Output");
  transcript_->setReadOnly(true);
  transcript_->setLineWrapMode(QPlainTextEdit::NoWrap);
  transcript_->setFont(QFont("monospace"));
  layout->addWidget(transcript_, 1);

  auto* commandRow = new QHBoxLayout();
  prompt_ = new QLabel(this);
  prompt_->setObjectName("shellPrompt");
  commandRow->addWidget(prompt_);
  line_ = new QLineEdit(this);
  line_->setObjectName("shellCommandLine");
  line_->setAccessibleName("Command");
  line_->setFont(QFont("monospace"));
  line_->installEventFilter(this);
  commandRow->addWidget(line_, 1);
  interrupt_ = new QPushButton(ShellViews::kInterruptButton, this);
  interrupt_->setObjectName("shellInterrupt");
  commandRow->addWidget(interrupt_);
  clear_ = new QPushButton(ShellViews::kClearButton, this);
  clear_->setObjectName("shellClear");
  commandRow->addWidget(clear_);
  layout->addLayout(commandRow);

  connect(line_, &QLineEdit::returnPressed, this, [this] { submit(); });
  connect(interrupt_, &QPushButton::clicked, this, [this] {
    if (onInterrupt) onInterrupt();
  });
  // The command the window empties itself with, kept in its history as typed.
  connect(clear_, &QPushButton::clicked, this, [this] {
    if (onRun) onRun("clear");
  });

  resize(640, 420);
  present({});
}

void ShellWindow::present(const ShellWindowState& state) {
  const ShellWindowView view = ShellViews::shellWindow(state);
  if (view.entries != view_.entries || transcript_->document()->isEmpty()) {
    transcript_->setPlainText(transcriptOf(view));
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
  }
  view_ = view;
  setWindowTitle(QString::fromStdString(view.title));
  prompt_->setText(QString::fromStdString(view.prompt));
  interrupt_->setEnabled(view.running);
  if (shownDraft_ != state.draft) {
    line_->setText(QString::fromStdString(state.draft));
    shownDraft_ = state.draft;
  }
}

void ShellWindow::submit() {
  const std::string command = line_->text().toStdString();
  line_->clear();
  if (onRun) onRun(command);
}

bool ShellWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == line_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      if (onStepHistory) onStepHistory(key == Qt::Key_Up);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ShellWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onActivated) onActivated();
  QWidget::changeEvent(event);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClosed) onClosed();
}

}  // namespace hx
