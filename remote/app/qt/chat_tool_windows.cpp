#include "remote/app/qt/chat_tool_windows.h"

#include <QApplication>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/remote_program.h"
#include "remote/app/remote_view_models.h"
#include "remote/chatviews/codex_model_settings_view.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "remote/chatviews/qt/codex_model_settings_dialog.h"
#include "remote/gitviews/chat_git_view.h"
#include "remote/gitviews/qt/chat_git_window.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {

namespace {

// From the loop to the GUI thread. The application outlives every window,
// and `run` checks its own window there, where windows are deleted.
void onGuiThread(std::function<void()> run) {
  QMetaObject::invokeMethod(qApp, std::move(run), Qt::QueuedConnection);
}

// Runs `action` on the loop with the slot's view-model, while it has one.
template <class View>
void toView(RemoteBridge& bridge, const std::shared_ptr<ChatToolWindows::Slot<View>>& slot,
            std::function<void(View&)> action) {
  bridge.post([slot, action = std::move(action)](RemoteProgram&) {
    if (slot->view) action(*slot->view);
  });
}

}  // namespace

ChatToolWindows::ChatToolWindows(RemoteBridge& bridge, ChatWindow& chat)
    : QObject(&chat), bridge_(bridge), chat_(chat) {
  git_ = new QPushButton(kGitButton);
  git_->setObjectName("openGit");
  git_->setEnabled(false);
  settings_ = new QPushButton(kSettingsButton);
  settings_->setObjectName("openSettings");
  settings_->setEnabled(false);
  chat.addTool(git_);
  chat.addTool(settings_);
  connect(git_, &QPushButton::clicked, this, [this] { openGit(); });
  connect(settings_, &QPushButton::clicked, this, [this] { openSettings(); });

  const auto present = [this](const RemoteSnapshot& snapshot) {
    git_->setEnabled(snapshot.chat.gitAvailable);
    git_->setToolTip(QString::fromStdString(RemoteViews::gitHint(snapshot.chat).value_or("")));
    settings_->setEnabled(snapshot.chat.computerID.has_value());
  };
  bridge.listen([self = QPointer<ChatToolWindows>(this), present](const RemoteSnapshot& snapshot) {
    if (self) present(snapshot);
  });
  if (bridge.current()) present(*bridge.current());
  // The loop is still there when the application quits, not when the windows
  // go after it: the view-models are dropped there first.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { releaseAll(); });
}

ChatToolWindows::~ChatToolWindows() { releaseAll(); }

template <class View>
void ChatToolWindows::release(std::shared_ptr<Slot<View>>& slot) {
  if (!slot) return;
  bridge_.post([held = std::exchange(slot, nullptr)](RemoteProgram&) { held->view.reset(); });
}

void ChatToolWindows::releaseAll() {
  release(gitSlot_);
  release(settingsSlot_);
}

void ChatToolWindows::openGit() {
  if (gitWindow_) {
    gitWindow_->raise();
    gitWindow_->activateWindow();
    return;
  }
  auto slot = std::make_shared<Slot<ChatGitView>>();
  RemoteBridge* bridge = &bridge_;
  auto* window = new ChatGitWindow(
      [bridge, slot](std::function<void(ChatGitView&)> action) {
        toView(*bridge, slot, std::move(action));
      },
      {.reduceMotion = ViewStyle::reduceMotion(std::nullopt)}, &chat_);
  window->setWindowFlag(Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(kGitButton);
  gitWindow_ = window;
  gitSlot_ = slot;
  connect(window, &QObject::destroyed, this, [this, slot] {
    if (gitSlot_ == slot) release(gitSlot_);
  });

  const QPointer<ChatGitWindow> target(window);
  const auto closeTarget = [target] {
    onGuiThread([target] {
      if (target) target->close();
    });
  };
  bridge_.post([slot, target, closeTarget](RemoteProgram& program) {
    const std::shared_ptr<ProjectChatViewClient> chat = program.chatViews();
    const std::optional<ChatWorkspaceScope> scope = chat->workspaceScope();
    // The chat changed while the button was pressed.
    if (!scope || !chat->supportsWorkspaceTools()) return closeTarget();
    slot->view = ChatGitView::create(program.loop(), {.chat = chat, .scope = *scope});
    ChatGitView& view = *slot->view;
    view.onChange = [&view, target] {
      onGuiThread([target, state = view.state()]() mutable {
        if (target) target->setState(std::move(state));
      });
    };
    view.dismiss = closeTarget;
    view.onChange();
  });
  window->show();
}

void ChatToolWindows::openSettings() {
  if (settingsDialog_) {
    settingsDialog_->raise();
    settingsDialog_->activateWindow();
    return;
  }
  using View = CodexModelSettingsView;
  auto slot = std::make_shared<Slot<View>>();
  RemoteBridge* bridge = &bridge_;
  const auto post = [bridge, slot](std::function<void(View&)> action) {
    toView(*bridge, slot, std::move(action));
  };
  const auto choice = [post](void (View::*choose)(const std::string&)) {
    return [post, choose](const std::string& id) {
      post([choose, id](View& view) { (view.*choose)(id); });
    };
  };
  const auto flag = [post](void (View::*set)(bool)) {
    return [post, set](bool on) { post([set, on](View& view) { (view.*set)(on); }); };
  };
  const auto press = [post](void (View::*act)()) {
    return [post, act] { post([act](View& view) { (view.*act)(); }); };
  };
  auto* dialog = new CodexModelSettingsDialog({.chooseScope = flag(&View::chooseScope),
                                               .chooseModel = choice(&View::chooseModel),
                                               .chooseEffort = choice(&View::chooseEffort),
                                               .chooseAccess = choice(&View::chooseAccess),
                                               .chooseApproval = choice(&View::chooseApproval),
                                               .setPlanMode = flag(&View::setPlanMode),
                                               .save = press(&View::saveTapped),
                                               .close = press(&View::close),
                                               .answerFullAccess = flag(&View::answerFullAccess),
                                               .reload = press(&View::reload),
                                               .reloadAfterError = press(&View::reloadAfterError)},
                                              &chat_);
  dialog->setWindowTitle(QString::fromUtf8(View::title.data(), View::title.size()));
  connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
  settingsDialog_ = dialog;
  settingsSlot_ = slot;
  connect(dialog, &QObject::destroyed, this, [this, slot] {
    if (settingsSlot_ == slot) release(settingsSlot_);
  });

  const QPointer<CodexModelSettingsDialog> target(dialog);
  bridge_.post([slot, target](RemoteProgram& program) {
    slot->view = View::create(program.loop(), program.chatViews());
    View& view = *slot->view;
    view.onChange = [&view, target] {
      onGuiThread([target, form = view.form()] {
        if (target) target->setForm(form);
      });
    };
    view.dismiss = [target] {
      onGuiThread([target] {
        if (target) target->dismiss();
      });
    };
    view.appear();
    view.onChange();
  });
  dialog->show();
}

}  // namespace hx
