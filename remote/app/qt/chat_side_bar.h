#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/catalog_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_timeline.h"
#include "core/codec/uuid.h"

class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace hx {

// The chat window's list of chats, grouped by project in the chat client's
// order: pinned and collapsed groups, and rows with their running status,
// preview, draft and delivery marks. It draws the groups it is given and
// hands every action to its callbacks; it changes nothing itself.
class ChatSideBar : public QWidget {
 public:
  static constexpr const char* kCollapseAll = "Collapse All";
  static constexpr const char* kExpandAll = "Expand All";
  static constexpr const char* kArchivedChats = "Archived Chats…";
  static constexpr const char* kPin = "Pin";
  static constexpr const char* kUnpin = "Unpin";
  static constexpr const char* kCollapse = "Collapse";
  static constexpr const char* kExpand = "Expand";
  static constexpr const char* kShowThreads = "Show Threads…";
  static constexpr const char* kStopSyncing = "Stop Syncing This Project";
  static constexpr const char* kRename = "Rename";
  static constexpr const char* kDelete = "Delete";
  static constexpr const char* kExcludeAndDelete = "Exclude and Delete";

  explicit ChatSideBar(QWidget* parent = nullptr);

  void present(const std::vector<ProjectSessionGroup>& groups, bool allCollapsed);
  // The actions of a group's or a row's menu; the caller owns the menu.
  QMenu* menuFor(QTreeWidgetItem* item);
  QTreeWidget* sessions() const { return sessions_; }
  // The selected group's project, with the selected row when it is one.
  struct Selection {
    std::string projectID;
    std::optional<SessionRowItem> row;
  };
  std::optional<Selection> selection() const;

  std::function<void(const std::string& projectID)> onTogglePinnedProject;
  std::function<void(const std::string& projectID)> onToggleCollapsed;
  std::function<void(const std::string& projectID)> onUnsyncProject;
  std::function<void(const std::string& projectID)> onShowThreads;
  std::function<void()> onToggleAllCollapsed;
  std::function<void()> onShowArchived;
  std::function<void(const Uuid& room)> onTogglePinnedRoom;
  std::function<void(const Uuid& room, const std::string& title)> onRename;
  std::function<void(const Uuid& room)> onDelete;
  std::function<void(const Uuid& room)> onExcludeAndDelete;

 private:
  void renamed(QTreeWidgetItem* item, int column);

  std::vector<ProjectSessionGroup> groups_;
  QPushButton* collapseAll_;
  QPushButton* archived_;
  QTreeWidget* sessions_;
  // Set while the rows are drawn, so drawing a title is no rename.
  bool drawing_ = false;
};

// The computer's archived chats, with the loading state and Restore.
class ArchivedChatsDialog : public QDialog {
 public:
  static constexpr const char* kTitle = "Archived Chats";
  static constexpr const char* kLoading = "Loading…";
  static constexpr const char* kNone = "No archived chats.";
  static constexpr const char* kRestore = "Restore";

  explicit ArchivedChatsDialog(QWidget* parent = nullptr);
  void present(const std::vector<ArchivedThreadSummary>& archived, bool loading);
  std::function<void(const std::string& threadID)> onRestore;

 private:
  std::vector<ArchivedThreadSummary> archived_;
  QLabel* state_;
  QListWidget* list_;
  QPushButton* restore_;
};

// A project's threads on the computer, as the chat client last received them.
class ProjectThreadsDialog : public QDialog {
 public:
  static constexpr const char* kTitle = "Threads";

  explicit ProjectThreadsDialog(QWidget* parent = nullptr);
  void present(const std::string& projectName, const std::vector<ChatChoice>& threads);

 private:
  QListWidget* list_;
};

}  // namespace hx
