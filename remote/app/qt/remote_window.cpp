#include "remote/app/qt/remote_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/display/window_placement.h"
#include "remote/app/chat_files.h"
#include "remote/app/chat_lifecycle.h"
#include "remote/app/qt/chat_side_bar.h"
#include "remote/app/qt/chat_tool_windows.h"
#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/pairing_dialog.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/shell_windows.h"
#include "remote/app/remote_model.h"
#include "remote/app/remote_program.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/qt/chat_conversation_view.h"
#include "remote/viewer/qt/desktop_frame_sink.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "remote/viewer/qt/desktop_viewer_window.h"

namespace hx {

namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

RemoteWindow::RemoteWindow(RemoteBridge& bridge) : bridge_(bridge) {
  setWindowTitle(RemoteViews::kWindowTitle);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  list_ = new QTreeWidget(central);
  list_->setObjectName("computerList");
  list_->setAccessibleName("Paired computers");
  list_->setColumnCount(2);
  list_->setHeaderLabels({"Computer", "State"});
  list_->setRootIsDecorated(false);
  list_->header()->setStretchLastSection(true);
  layout->addWidget(list_);

  note_ = new QLabel(central);
  note_->setObjectName("computerListNote");
  note_->setWordWrap(true);
  layout->addWidget(note_);

  auto* buttons = new QHBoxLayout;
  auto* pair = new QPushButton(RemoteViews::kPairButton, central);
  pair->setObjectName("pairComputer");
  openChat_ = new QPushButton(RemoteViews::kOpenChatButton, central);
  openChat_->setObjectName("openChat");
  forget_ = new QPushButton(RemoteViews::kForgetButton, central);
  forget_->setObjectName("forgetComputer");
  viewDesktop_ = new QPushButton(RemoteViews::kViewButton, central);
  viewDesktop_->setObjectName("viewDesktop");
  buttons->addWidget(pair);
  buttons->addWidget(openChat_);
  buttons->addStretch();
  buttons->addWidget(forget_);
  buttons->addWidget(viewDesktop_);
  layout->addLayout(buttons);
  setCentralWidget(central);
  resize(520, 360);
  // In the screen's bottom right corner, apart from Halvix Host's window in
  // the top left one.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const display::DisplayRect place =
        display::firstWindowPlace({area.x(), area.y(), static_cast<std::uint32_t>(area.width()),
                                   static_cast<std::uint32_t>(area.height())},
                                  520, 360, display::WindowCorner::bottomRight);
    move(place.x, place.y);
    resize(static_cast<int>(place.width), static_cast<int>(place.height));
  }

  connect(pair, &QPushButton::clicked, this, [this] { openPairing(); });
  connect(openChat_, &QPushButton::clicked, this, [this] { openChat(); });
  connect(forget_, &QPushButton::clicked, this, [this] { forgetSelected(); });
  connect(viewDesktop_, &QPushButton::clicked, this, [this] { viewSelected(); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { updateButtons(); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { openChat(); });
  installEventFilter(this);
  bridge_.listen([this](const RemoteSnapshot& snapshot) { showSnapshot(snapshot); });
  showList(RemoteViews::computerList(bridge_.current().value_or(RemoteSnapshot{})));
}

RemoteWindow::~RemoteWindow() {
  for (auto& [id, viewer] : viewers_) viewer->onClose = nullptr;
  // The chat window goes with this one, and its history view, hidden on the
  // way, would post its leaving through a bridge already gone.
  if (chat_ != nullptr) chat_->postToConversation = nullptr;
}

void RemoteWindow::showSnapshot(const RemoteSnapshot& snapshot) {
  showList(RemoteViews::computerList(snapshot));
  for (const auto& state : snapshot.viewers) {
    if (const auto viewer = viewers_.find(state.id); viewer != viewers_.end()) {
      viewer->second->showStatus(state.status);
      viewer->second->showTerminalButton(state.terminal);
      viewer->second->showAccess(state.unlockPrompt, state.lockButton);
      if (state.gamepad) viewer->second->showGamepad(*state.gamepad);
    }
  }
  if (chat_ != nullptr) {
    chat_->present(RemoteViews::chatWindow(snapshot));
    chat_->presentSyncSelection(snapshot.chat.sync);
    chat_->presentChats(snapshot.chat);
    chat_->conversationView()->setState(snapshot.chat.conversation, reduceMotion_);
  }
  if (pairing_ != nullptr)
    pairing_->present(RemoteViews::pairingDialog(snapshot.pairing, waiting_));
}

void RemoteWindow::showList(const ComputerListView& view) {
  const QString selected =
      list_->currentItem() != nullptr ? list_->currentItem()->data(0, Qt::UserRole).toString() : "";
  view_ = view;
  list_->clear();
  for (const auto& row : view.rows) {
    auto* item = new QTreeWidgetItem(list_, {qText(row.name), qText(row.state)});
    item->setData(0, Qt::UserRole, qText(row.id));
    if (item->data(0, Qt::UserRole).toString() == selected) list_->setCurrentItem(item);
    if (row.preview) {
      // Under the computer, shown only: the computer stays the one chosen.
      auto* preview = new QTreeWidgetItem(item, {qText(*row.preview)});
      preview->setFlags(Qt::ItemIsEnabled);
      preview->setData(0, Qt::UserRole, qText(row.id));
      preview->setFirstColumnSpanned(true);
      item->setExpanded(true);
    }
  }
  note_->setText(qText(view.note.value_or("")));
  note_->setVisible(view.note.has_value());
  updateButtons();
}

void RemoteWindow::openPairing() {
  if (pairing_ != nullptr) {
    pairing_->raise();
    pairing_->activateWindow();
    return;
  }
  pairing_ = new PairingDialog(this);
  waiting_ = false;
  pairing_->onSubmit = [this](const std::string& text) {
    waiting_ = true;
    bridge_.post([text](RemoteProgram& program) { program.model().pair(text); });
  };
  pairing_->onCancel = [this] {
    if (waiting_) bridge_.post([](RemoteProgram& program) { program.model().cancelPairing(); });
    waiting_ = false;
  };
  connect(pairing_, &QDialog::finished, this, [this] {
    pairing_->deleteLater();
    pairing_ = nullptr;
    waiting_ = false;
  });
  pairing_->show();
}

void RemoteWindow::forgetSelected() {
  const QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  const std::string id = item->data(0, Qt::UserRole).toString().toStdString();
  const auto row = std::ranges::find(view_.rows, id, &ComputerListView::Row::id);
  if (row == view_.rows.end()) return;
  const auto confirmation = RemoteViews::forgetConfirmation(*row);
  QMessageBox box(QMessageBox::Warning, qText(confirmation.title), qText(confirmation.message),
                  QMessageBox::NoButton, this);
  box.setObjectName("forgetConfirmation");
  auto* confirm = box.addButton(qText(confirmation.confirm), QMessageBox::DestructiveRole);
  box.addButton(RemoteViews::kCancelAction, QMessageBox::RejectRole);
  box.exec();
  if (box.clickedButton() != confirm) return;
  bridge_.post([id](RemoteProgram& program) { program.model().forget(id); });
}

void RemoteWindow::viewSelected() {
  const QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  const std::string id = item->data(0, Qt::UserRole).toString().toStdString();
  if (const auto open = viewers_.find(id); open != viewers_.end()) {
    open->second->raise();
    open->second->activateWindow();
    return;
  }
  auto* viewer = new DesktopViewerWindow(item->text(0).toStdString());
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewers_[id] = viewer;
  viewer->onClose = [this, id] {
    viewers_.erase(id);
    bridge_.post([id](RemoteProgram& program) { program.model().stopViewing(id); });
  };
  viewer->onInput = [this, id](const InputEvent& event) {
    bridge_.post([id, event](RemoteProgram& program) { program.model().sendInput(id, event); });
  };
  viewer->onActive = [this, id](bool active) {
    bridge_.post(
        [id, active](RemoteProgram& program) { program.model().setViewerActive(id, active); });
  };
  viewer->onGamepadShowing = [this, id](bool showing) {
    bridge_.post(
        [id, showing](RemoteProgram& program) { program.model().setGamepadShowing(id, showing); });
  };
  viewer->onGamepadProfile = [this, id](const GamepadProfile& profile) {
    bridge_.post(
        [id, profile](RemoteProgram& program) { program.model().setGamepadProfile(id, profile); });
  };
  viewer->onGamepadSelect = [this, id](const std::string& identifier) {
    bridge_.post([id, identifier](RemoteProgram& program) {
      program.model().selectGamepad(id, identifier);
    });
  };
  viewer->onTerminal = [this, id] {
    bridge_.post([id](RemoteProgram& program) { program.model().openTerminal(id); });
  };
  viewer->onUnlockAnswer = [this, id](bool unlock) {
    bridge_.post(
        [id, unlock](RemoteProgram& program) { program.model().answerUnlockPrompt(id, unlock); });
  };
  viewer->onLock = [this, id] {
    bridge_.post([id](RemoteProgram& program) { program.model().lockComputer(id); });
  };
  // The sink takes pictures on the decoding thread and hands them to the GUI.
  bridge_.post([id, sink = viewer->surface().sink()](RemoteProgram& program) {
    program.model().view(id, [sink](DesktopFrame frame) { sink->renderFrame(std::move(frame)); });
  });
  viewer->show();
}

void RemoteWindow::updateButtons() {
  forget_->setEnabled(list_->currentItem() != nullptr);
  openChat_->setEnabled(selectedReadable().has_value());
  viewDesktop_->setEnabled(list_->currentItem() != nullptr);
}

// A computer whose credentials cannot be read can only be forgotten.
std::optional<std::string> RemoteWindow::selectedReadable() const {
  const QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return std::nullopt;
  const std::string id = item->data(0, Qt::UserRole).toString().toStdString();
  const auto row = std::ranges::find(view_.rows, id, &ComputerListView::Row::id);
  if (row == view_.rows.end() || !row->readable) return std::nullopt;
  return id;
}

void RemoteWindow::openChat() {
  const std::optional<std::string> id = selectedReadable();
  if (!id) return;
  bridge_.post([id = *id](RemoteProgram& program) { program.model().choose(id); });
  if (chat_ == nullptr) {
    chat_ = new ChatWindow(this);
    chat_->installEventFilter(this);
    chat_->onAttachFiles = [this](std::vector<std::string> files) {
      bridge_.post([files = std::move(files)](RemoteProgram& program) {
        if (ChatFiles* chatFiles = program.chatFiles()) {
          chatFiles->pick(std::vector<std::filesystem::path>(files.begin(), files.end()), "");
        }
      });
    };
    chat_->onDial = [this](const std::string& project, const std::optional<Uuid>& room,
                           const std::optional<std::string>& thread) {
      bridge_.post([project, room, thread](RemoteProgram& program) {
        program.chat().calls().dial(project, room, thread);
      });
    };
    chat_->onHangUp = [this] {
      bridge_.post([](RemoteProgram& program) { program.chat().calls().hangUp(); });
    };
    chat_->onStartSync = [this](const SyncSelectionChoice& choice) {
      bridge_.post([choice](RemoteProgram& program) {
        program.chat().sync().startInitialSync(choice.projectIDs, choice.excludedThreadIDs);
      });
    };
    chat_->onDismissSync = [this] {
      bridge_.post([](RemoteProgram& program) { program.chat().sync().dismissSyncSelection(); });
    };
    wireSideBar();
    // A child of the chat window, as its shell windows are.
    new ShellWindows(bridge_, *chat_);
    wireConversation();
    new ChatToolWindows(bridge_, *chat_);
    const RemoteSnapshot current = bridge_.current().value_or(RemoteSnapshot{});
    chat_->present(RemoteViews::chatWindow(current));
    chat_->presentSyncSelection(current.chat.sync);
    chat_->presentChats(current.chat);
    chat_->conversationView()->setState(current.chat.conversation, reduceMotion_);
  }
  chat_->showNormal();
  chat_->raise();
  chat_->activateWindow();
}

bool RemoteWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      // After the change has settled: a show event comes before the window
      // counts as visible.
      QMetaObject::invokeMethod(
          this, [this] { updatePresence(); }, Qt::QueuedConnection);
      break;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void RemoteWindow::updatePresence() {
  const auto showing = [](const QWidget* window) {
    return window != nullptr && window->isVisible() && !window->isMinimized();
  };
  const bool shown = showing(this) || showing(chat_);
  if (shown == shown_) return;
  shown_ = shown;
  bridge_.post([shown](RemoteProgram& program) { program.chatLifecycle().windowsShown(shown); });
}

// Every action of the side bar and its lists goes to the chat on its loop.
void RemoteWindow::wireSideBar() {
  const auto toChat = [this](std::function<void(ProjectChatClient&)> action) {
    bridge_.post([action = std::move(action)](RemoteProgram& program) { action(program.chat()); });
  };
  ChatSideBar& bar = *chat_->sideBar();
  bar.onTogglePinnedProject = [toChat](const std::string& id) {
    toChat([id](ProjectChatClient& chat) { chat.roomRegistry().togglePinnedProject(id); });
  };
  bar.onToggleCollapsed = [toChat](const std::string& id) {
    toChat([id](ProjectChatClient& chat) { chat.roomRegistry().toggleProjectCollapsed(id); });
  };
  bar.onUnsyncProject = [toChat](const std::string& id) {
    toChat([id](ProjectChatClient& chat) { chat.unsyncProject(id); });
  };
  bar.onToggleAllCollapsed = [toChat] {
    toChat([](ProjectChatClient& chat) { chat.roomRegistry().toggleAllProjectsCollapsed(); });
  };
  bar.onTogglePinnedRoom = [toChat](const Uuid& room) {
    toChat([room](ProjectChatClient& chat) { chat.roomRegistry().togglePinnedRoom(room); });
  };
  bar.onRename = [toChat](const Uuid& room, const std::string& title) {
    toChat([room, title](ProjectChatClient& chat) { chat.threadEdits().renameRoom(room, title); });
  };
  bar.onDelete = [toChat](const Uuid& room) {
    toChat([room](ProjectChatClient& chat) { chat.threadEdits().deleteRoom(room); });
  };
  bar.onExcludeAndDelete = [toChat](const Uuid& room) {
    toChat([room](ProjectChatClient& chat) { chat.threadEdits().excludeAndDeleteRoom(room); });
  };
  chat_->onShowArchived = [toChat] {
    toChat([](ProjectChatClient& chat) { chat.threadLists().requestArchived(); });
  };
  chat_->onShowThreads = [toChat](const std::string& id) {
    toChat([id](ProjectChatClient& chat) { chat.threadLists().requestHistory(id); });
  };
  chat_->onRestore = [toChat](const std::string& thread) {
    toChat([thread](ProjectChatClient& chat) { chat.threadLists().unarchive(thread); });
  };
}

}  // namespace hx
