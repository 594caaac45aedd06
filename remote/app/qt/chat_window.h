#pragma once

#include <QMainWindow>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/app/remote_view_models.h"
#include "remote/app/sync_selection_view.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace hx {

class ArchivedChatsDialog;
class ChatCallBar;
class ChatConversation;
class ChatConversationView;
class ChatSideBar;
class ProjectThreadsDialog;
class SyncSelectionDialog;

// The chosen computer's chat: the side bar of chats by project, the
// connection's status line, the notice under it, the conversation area
// below, and the button that picks files for the chat, with the sheet of
// what to synchronise over it and the lists of archived chats and of a
// project's threads. It draws a
// ChatWindowView and the chat's sheet state; it asks nothing of the model
// itself.
class ChatWindow : public QMainWindow {
 public:
  explicit ChatWindow(QWidget* parent = nullptr);

  void present(const ChatWindowView& view);
  ChatCallBar* callBar() const { return callBar_; }
  // The files the person picked to send into the chat.
  std::function<void(std::vector<std::string> files)> onAttachFiles;
  // "Terminal": a new shell window on the computer.
  std::function<void()> onOpenTerminal;
  // Puts a tool's button below "Terminal".
  void addTool(QWidget* button);
  // A call about the chat selected in the side bar (its project when a
  // project is selected, else the first project), and hanging it up.
  std::function<void(const std::string& projectID, const std::optional<Uuid>& room,
                     const std::optional<std::string>& thread)>
      onDial;
  std::function<void()> onHangUp;
  const ChatWindowView& view() const { return view_; }
  // The selected chat's conversation, and its scrolling column of lines. Its
  // presses are handed to `postToConversation`, to run where the
  // conversation lives.
  ChatConversationView* conversationView() const { return conversationView_; }
  QScrollArea* conversation() const { return conversation_; }
  std::function<void(std::function<void(ChatConversation&)>)> postToConversation;
  // Opens, redraws or withdraws the synchronisation sheet.
  void presentSyncSelection(const SyncSelectionState& state);
  // The person confirmed the sheet's choice, or closed it.
  std::function<void(const SyncSelectionChoice&)> onStartSync;
  std::function<void()> onDismissSync;
  // Null until the sheet was first shown.
  SyncSelectionDialog* syncSelection() const { return sync_; }

  // Draws the side bar and the open lists from the chat's state.
  void presentChats(const ChatSnapshot& chat);
  // The side bar's actions go to its own callbacks, but for the two lists,
  // which this window opens before it asks for their contents.
  ChatSideBar* sideBar() const { return sideBar_; }
  std::function<void()> onShowArchived;
  std::function<void(const std::string& projectID)> onShowThreads;
  std::function<void(const std::string& threadID)> onRestore;
  // Null until first opened.
  ArchivedChatsDialog* archivedChats() const { return archived_; }
  ProjectThreadsDialog* projectThreads() const { return threads_; }

 private:
  std::string projectNameOf(const std::string& projectID) const;
  void dial();

  ChatWindowView view_;
  QLabel* status_;
  QLabel* notice_;
  ChatConversationView* conversationView_;
  QScrollArea* conversation_;
  QPushButton* attach_;
  QPushButton* openTerminal_;
  QVBoxLayout* tools_;
  ChatCallBar* callBar_;
  SyncSelectionDialog* sync_ = nullptr;
  ChatSideBar* sideBar_;
  ArchivedChatsDialog* archived_ = nullptr;
  ProjectThreadsDialog* threads_ = nullptr;
  ChatSnapshot chat_;
};

}  // namespace hx
