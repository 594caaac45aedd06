#include "remote/app/qt/chat_side_bar.h"

#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace hx {

namespace {

constexpr int kIdRole = Qt::UserRole;
// Set on a row, not on a group.
constexpr int kRoomRole = Qt::UserRole + 1;

QString sideText(const std::string& s) { return QString::fromStdString(s); }

// What a row shows beside its title: the running turn's status, else its
// preview marked as draft or as the person's own, with its delivery.
std::string rowDetail(const SessionRowItem& row) {
  std::string detail = row.isPinned ? "Pinned · " : "";
  if (row.isRunning) return detail + row.runningStatusText.value_or("");
  if (!row.previewText) return detail;
  if (row.isDraft) return detail + "Draft: " + *row.previewText;
  if (row.isOutgoing) {
    detail += "You: " + *row.previewText;
    if (row.delivery == ChatDeliveryState::sending) detail += " · Sending";
    return detail;
  }
  return detail + *row.previewText;
}

}  // namespace

ChatSideBar::ChatSideBar(QWidget* parent) : QWidget(parent) {
  setObjectName("chatSideBar");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  collapseAll_ = new QPushButton(kCollapseAll, this);
  collapseAll_->setObjectName("collapseAll");
  layout->addWidget(collapseAll_);
  sessions_ = new QTreeWidget(this);
  sessions_->setObjectName("chatSessions");
  sessions_->setAccessibleName("Chats");
  sessions_->setColumnCount(2);
  sessions_->setHeaderHidden(true);
  sessions_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  sessions_->setContextMenuPolicy(Qt::CustomContextMenu);
  sessions_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(sessions_, 1);
  archived_ = new QPushButton(kArchivedChats, this);
  archived_->setObjectName("archivedChats");
  layout->addWidget(archived_);

  connect(collapseAll_, &QPushButton::clicked, this, [this] {
    if (onToggleAllCollapsed) onToggleAllCollapsed();
  });
  connect(archived_, &QPushButton::clicked, this, [this] {
    if (onShowArchived) onShowArchived();
  });
  connect(sessions_, &QTreeWidget::itemChanged, this, &ChatSideBar::renamed);
  connect(sessions_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = sessions_->itemAt(at);
    if (item == nullptr) return;
    QMenu* menu = menuFor(item);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(sessions_->viewport()->mapToGlobal(at));
  });
}

void ChatSideBar::present(const std::vector<ProjectSessionGroup>& groups, bool allCollapsed) {
  collapseAll_->setText(allCollapsed ? kExpandAll : kCollapseAll);
  if (groups == groups_ && sessions_->topLevelItemCount() == static_cast<int>(groups.size())) {
    return;
  }
  groups_ = groups;
  drawing_ = true;
  sessions_->clear();
  for (const ProjectSessionGroup& group : groups_) {
    auto* top = new QTreeWidgetItem(sessions_,
                                    {sideText(group.projectName), group.isPinned ? "Pinned" : ""});
    top->setData(0, kIdRole, sideText(group.projectID));
    // A collapsed group draws no rows at all.
    if (!group.isCollapsed) {
      for (const SessionRowItem& row : group.sessions) {
        auto* item = new QTreeWidgetItem(top, {sideText(row.title), sideText(rowDetail(row))});
        item->setData(0, kIdRole, sideText(row.roomID.toString()));
        item->setData(0, kRoomRole, true);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
      }
    }
    top->setExpanded(!group.isCollapsed);
  }
  drawing_ = false;
}

std::optional<ChatSideBar::Selection> ChatSideBar::selection() const {
  const QTreeWidgetItem* item = sessions_->currentItem();
  if (item == nullptr) return std::nullopt;
  const std::string id = item->data(0, kIdRole).toString().toStdString();
  if (!item->data(0, kRoomRole).toBool()) return Selection{.projectID = id};
  const auto room = Uuid::parse(id);
  for (const ProjectSessionGroup& group : groups_) {
    for (const SessionRowItem& row : group.sessions) {
      if (row.roomID == room) return Selection{.projectID = row.projectID, .row = row};
    }
  }
  return std::nullopt;
}

QMenu* ChatSideBar::menuFor(QTreeWidgetItem* item) {
  auto* menu = new QMenu(this);
  const std::string id = item->data(0, kIdRole).toString().toStdString();
  if (!item->data(0, kRoomRole).toBool()) {
    const auto group = std::ranges::find(groups_, id, &ProjectSessionGroup::projectID);
    const bool pinned = group != groups_.end() && group->isPinned;
    const bool collapsed = group != groups_.end() && group->isCollapsed;
    menu->addAction(pinned ? kUnpin : kPin, this, [this, id] {
      if (onTogglePinnedProject) onTogglePinnedProject(id);
    });
    menu->addAction(collapsed ? kExpand : kCollapse, this, [this, id] {
      if (onToggleCollapsed) onToggleCollapsed(id);
    });
    menu->addAction(kShowThreads, this, [this, id] {
      if (onShowThreads) onShowThreads(id);
    });
    menu->addAction(kStopSyncing, this, [this, id] {
      if (onUnsyncProject) onUnsyncProject(id);
    });
    return menu;
  }
  const Uuid room = *Uuid::parse(id);
  bool pinned = false;
  for (const ProjectSessionGroup& group : groups_) {
    for (const SessionRowItem& row : group.sessions) {
      if (row.roomID == room) pinned = row.isPinned;
    }
  }
  menu->addAction(pinned ? kUnpin : kPin, this, [this, room] {
    if (onTogglePinnedRoom) onTogglePinnedRoom(room);
  });
  menu->addAction(kRename, this, [this, item] { sessions_->editItem(item, 0); });
  menu->addAction(kDelete, this, [this, room] {
    if (onDelete) onDelete(room);
  });
  menu->addAction(kExcludeAndDelete, this, [this, room] {
    if (onExcludeAndDelete) onExcludeAndDelete(room);
  });
  return menu;
}

void ChatSideBar::renamed(QTreeWidgetItem* item, int column) {
  if (drawing_ || column != 0 || !item->data(0, kRoomRole).toBool() || !onRename) return;
  const auto room = Uuid::parse(item->data(0, kIdRole).toString().toStdString());
  if (room) onRename(*room, item->text(0).toStdString());
}

// --- Archived chats ------------------------------------------------------------------

ArchivedChatsDialog::ArchivedChatsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("archivedChatsDialog");
  setWindowTitle(kTitle);
  auto* layout = new QVBoxLayout(this);
  state_ = new QLabel(this);
  state_->setObjectName("archivedState");
  layout->addWidget(state_);
  list_ = new QListWidget(this);
  list_->setObjectName("archivedList");
  layout->addWidget(list_, 1);
  restore_ = new QPushButton(kRestore, this);
  restore_->setObjectName("archivedRestore");
  layout->addWidget(restore_);
  connect(list_, &QListWidget::currentRowChanged, this,
          [this](int row) { restore_->setEnabled(row >= 0); });
  connect(restore_, &QPushButton::clicked, this, [this] {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(archived_.size()) || !onRestore) return;
    onRestore(archived_[static_cast<std::size_t>(row)].threadID);
  });
  resize(360, 420);
  present({}, false);
}

void ArchivedChatsDialog::present(const std::vector<ArchivedThreadSummary>& archived,
                                  bool loading) {
  state_->setText(loading ? kLoading : kNone);
  state_->setVisible(loading || archived.empty());
  if (archived == archived_ && list_->count() == static_cast<int>(archived.size())) return;
  archived_ = archived;
  list_->clear();
  for (const ArchivedThreadSummary& thread : archived_) {
    std::string line = thread.title;
    if (thread.projectName) line += " — " + *thread.projectName;
    list_->addItem(sideText(line));
  }
  restore_->setEnabled(list_->currentRow() >= 0);
}

// --- A project's threads -------------------------------------------------------------

ProjectThreadsDialog::ProjectThreadsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("projectThreadsDialog");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("projectThreads");
  layout->addWidget(list_, 1);
  resize(360, 420);
}

void ProjectThreadsDialog::present(const std::string& projectName,
                                   const std::vector<ChatChoice>& threads) {
  setWindowTitle(sideText(std::string(kTitle) + " — " + projectName));
  list_->clear();
  for (const ChatChoice& thread : threads) list_->addItem(sideText(thread.name));
}

}  // namespace hx
