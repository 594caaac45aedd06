#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "remote/chatviews/qt/codex_model_settings_dialog.h"
#include "remote/gitviews/qt/chat_git_window.h"

class QPushButton;

namespace hx {

class ChatGitView;
class ChatWindow;
class CodexModelSettingsView;
class RemoteBridge;

// The chat window's "Git" and "Settings": each opens its window over a
// view-model made on the model's loop with the program's chat client, draws
// the states it publishes and posts every action back to it. The view-model
// lives as long as its window. "Git" is there for the selected chat's
// workspace on a computer with workspace tools; the sheet for any chosen
// computer.
class ChatToolWindows : public QObject {
 public:
  static constexpr const char* kGitButton = "Git";
  static constexpr const char* kSettingsButton = "Settings";

  // Lives as long as `chat`, whose child it is; its windows are the chat's.
  ChatToolWindows(RemoteBridge& bridge, ChatWindow& chat);
  ~ChatToolWindows() override;

  void openGit();
  void openSettings();

  QPushButton* gitButton() const { return git_; }
  QPushButton* settingsButton() const { return settings_; }
  // Null while closed.
  ChatGitWindow* gitWindow() const { return gitWindow_; }
  CodexModelSettingsDialog* settingsDialog() const { return settingsDialog_; }

  // A view-model as its window holds it: made, used and dropped on the loop.
  template <class View>
  struct Slot {
    std::shared_ptr<View> view;
  };

 private:
  template <class View>
  void release(std::shared_ptr<Slot<View>>& slot);
  void releaseAll();

  RemoteBridge& bridge_;
  ChatWindow& chat_;
  QPushButton* git_;
  QPushButton* settings_;
  QPointer<ChatGitWindow> gitWindow_;
  std::shared_ptr<Slot<ChatGitView>> gitSlot_;
  QPointer<CodexModelSettingsDialog> settingsDialog_;
  std::shared_ptr<Slot<CodexModelSettingsView>> settingsSlot_;
};

}  // namespace hx
