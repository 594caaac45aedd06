#include "tests/support/remote/driven_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>
#include <utility>
#include <vector>

#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"
#include "remote/chatviews/qt/chat_conversation_view.h"
#include "remote/chatviews/qt/elided_label.h"

namespace hx {

namespace {

// The text a widget shows, when it shows one of its own.
std::optional<QString> shownText(const QWidget& widget) {
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
  if (const auto* edit = qobject_cast<const QTextEdit*>(&widget)) return edit->toPlainText();
  if (const auto* elided = dynamic_cast<const ElidedLabel*>(&widget)) return elided->text();
  return std::nullopt;
}

// The texts of `row` and the labels inside it that it shows, in the order
// they were made.
Json rowTexts(QWidget& row) {
  std::vector<QWidget*> widgets{&row};
  for (QWidget* child : row.findChildren<QWidget*>()) widgets.push_back(child);
  Json texts = Json::array();
  for (const QWidget* widget : widgets) {
    if (widget != &row && !widget->isVisibleTo(&row)) continue;
    const std::optional<QString> text = shownText(*widget);
    if (text && !text->isEmpty()) texts.push_back(text->toStdString());
  }
  return texts;
}

}  // namespace

struct DrivenWindow::Windows {
  Windows(int& argc, char** argv, EventLoop& loop, RemoteProgram& program)
      : app(argc, argv), bridge(loop, program), window(bridge) {}

  // Runs `ask` on the windows' thread.
  void onWindows(std::function<void()> ask) {
    QMetaObject::invokeMethod(&window, std::move(ask), Qt::QueuedConnection);
  }

  QApplication app;
  RemoteBridge bridge;
  RemoteWindow window;
};

DrivenWindow::DrivenWindow(int& argc, char** argv, EventLoop& loop, RemoteProgram& program)
    : windows_(std::make_unique<Windows>(argc, argv, loop, program)) {
  QApplication::setApplicationName("Halvix Remote");
}

DrivenWindow::~DrivenWindow() = default;

int DrivenWindow::run() {
  windows_->bridge.attach();
  windows_->window.show();
  const int status = QApplication::exec();
  windows_->bridge.detach();
  return status;
}

void DrivenWindow::end() {
  QMetaObject::invokeMethod(
      &windows_->app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void DrivenWindow::openChat(const std::string& computerID, Done done) {
  windows_->onWindows([this, id = QString::fromStdString(computerID), done = std::move(done)] {
    RemoteWindow& window = windows_->window;
    if (window.chatWindow() == nullptr) {
      auto* list = window.findChild<QTreeWidget*>("computerList");
      auto* open = window.findChild<QPushButton*>("openChat");
      for (int i = 0; list != nullptr && i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        if (item->data(0, Qt::UserRole).toString() == id) list->setCurrentItem(item);
      }
      if (open != nullptr && open->isEnabled()) open->click();
    }
    const ChatWindow* chat = window.chatWindow();
    done({{"ok", chat != nullptr && chat->isVisible()}});
  });
}

void DrivenWindow::readConversation(Done done) {
  windows_->onWindows([this, done = std::move(done)] {
    const ChatWindow* chat = windows_->window.chatWindow();
    if (chat == nullptr) return done({{"error", "no chat window"}});
    const ChatConversationView& view = *chat->conversationView();
    Json rows = Json::array();
    for (const ChatConversationRow& row : view.state().rows) {
      QWidget* widget = view.row(row.id);
      if (widget == nullptr) continue;
      rows.push_back({{"id", row.id},
                      {"role", widget->accessibleName().toStdString()},
                      {"texts", rowTexts(*widget)}});
    }
    done({{"shown", chat->isVisible()}, {"rows", rows}});
  });
}

void DrivenWindow::saveScreenshot(const std::filesystem::path& file, Done done) {
  windows_->onWindows([this, file, done = std::move(done)] {
    ChatWindow* chat = windows_->window.chatWindow();
    done({{"ok", chat != nullptr && chat->grab().save(QString::fromStdString(file.string()))}});
  });
}

}  // namespace hx
