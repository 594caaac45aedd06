#pragma once

#include <QMainWindow>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "remote/app/remote_view_models.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace hx {

class ChatWindow;
class DesktopViewerWindow;
class PairingDialog;
class RemoteBridge;

// The paired computers with their states, "Pair a computer…", "Open Chat"
// (or a double click on a row), "Forget" and "View desktop", which opens the
// computer's desktop in a window of its own: it draws the computer list's
// view and sends the person's choices through the bridge. It owns the chat
// window, and tells the model whenever the application's windows stop or
// start showing (all hidden or minimised: the background).
class RemoteWindow : public QMainWindow {
 public:
  explicit RemoteWindow(RemoteBridge& bridge);
  ~RemoteWindow() override;

  // Draws the list; called with every snapshot.
  void showList(const ComputerListView& view);
  // Chooses the selected computer and shows its chat.
  void openChat();
  // The chat window once opened, else null.
  ChatWindow* chatWindow() const { return chat_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showSnapshot(const RemoteSnapshot& snapshot);
  void openPairing();
  void forgetSelected();
  void wireSideBar();
  // The conversation's presses to the model's conversation, and its look.
  void wireConversation();
  void viewSelected();
  void updateButtons();
  std::optional<std::string> selectedReadable() const;
  void updatePresence();

  RemoteBridge& bridge_;
  ComputerListView view_;
  QTreeWidget* list_;
  QLabel* note_;
  QPushButton* openChat_;
  QPushButton* forget_;
  QPushButton* viewDesktop_;
  // The open viewers, by computer.
  std::map<std::string, DesktopViewerWindow*> viewers_;
  PairingDialog* pairing_ = nullptr;
  // The open dialog sent an attempt and waits for its end.
  bool waiting_ = false;
  ChatWindow* chat_ = nullptr;
  // What the model was last told: whether a window shows.
  bool shown_ = true;
  bool reduceMotion_ = false;
};

}  // namespace hx
