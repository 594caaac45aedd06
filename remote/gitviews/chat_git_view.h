#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_calendar.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/git/git_commit_ref_badge.h"
#include "core/git/git_graph_layout.h"
#include "core/git/git_operation_request.h"
#include "core/git/git_repo_status_snapshot.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/chat_view_client.h"
#include "remote/gitviews/diff_count_labels.h"
#include "remote/gitviews/git_patch_page.h"

namespace hx {

// The bar at the top of the header card.
struct GitBranchBar {
  // The branch as the host sent it, "HEAD" for an empty one.
  std::string branch;
  // Only in a repository's top folder, where the button opens the drawer.
  std::optional<std::string> chevron;
  std::optional<std::string> upstreamLabel;
  // "↑2", "↓1"; only with an upstream.
  std::optional<std::string> ahead;
  std::optional<std::string> behind;
  bool pullAndPush = false;
  bool pullSemibold = false;
  bool pushSemibold = false;
  friend bool operator==(const GitBranchBar&, const GitBranchBar&) = default;
};

struct GitBranchRow {
  std::string name;
  // The checked-out branch: marked, and disabled.
  bool current = false;
  friend bool operator==(const GitBranchRow&, const GitBranchRow&) = default;
};

struct GitBranchDrawer {
  std::vector<GitBranchRow> rows;
  std::string branchName;
  bool createEnabled = false;
  friend bool operator==(const GitBranchDrawer&, const GitBranchDrawer&) = default;
};

struct GitHeaderCard {
  GitBranchBar bar;
  std::optional<GitBranchDrawer> drawer;
  // Below a repository's top folder: staging and diffs only.
  bool stageAndDiffOnly = false;
  friend bool operator==(const GitHeaderCard&, const GitHeaderCard&) = default;
};

// One row of a change list: a changed file, or in the folder tree a folder.
// Rows are made for every file of a status, thousands at once: what only the
// rows in view need (the count texts, the button's name) is made from them
// when asked.
struct GitChangeRow {
  bool folder = false;
  // The side of the list the row is in.
  bool staged = false;
  // A folder's: the key its collapsing is kept under ("u:dir:src"). A file
  // row is known by its path.
  std::string key;
  std::int64_t depth = 0;
  // Shown with every line feed as "↵".
  std::string name;
  // A file's; requests and the button's accessible name use it unchanged.
  std::string path;
  // The directory, in the flat list only.
  std::optional<std::string> directory;
  std::optional<GitLineCounts> lineCounts;
  // git's two status letters of the file, as the host sent them.
  std::string indexStatus;
  std::string worktreeStatus;
  // A folder's.
  bool collapsed = false;

  // The first character of the file's status letter on the row's side.
  std::string letter() const;
  // "+3" and "−2", nothing without counts.
  std::vector<DiffCountLabel> counts() const;
  // "plus" in "Changes", "minus" in "Staged".
  std::string_view buttonSymbol() const { return staged ? "minus" : "plus"; }
  // "Stage " or "Unstage " and the full path.
  std::string accessibleName() const;
  std::string_view chevron() const { return collapsed ? "chevron.right" : "chevron.down"; }
  friend bool operator==(const GitChangeRow&, const GitChangeRow&) = default;
};

struct GitListToggle {
  std::string symbol;
  std::string accessibleName;
  friend bool operator==(const GitListToggle&, const GitListToggle&) = default;
};

struct GitChangeSection {
  bool staged = false;
  // "Staged 3", "Changes 12".
  std::string heading;
  // Only in the first section shown.
  std::optional<GitListToggle> toggle;
  // "Unstage all" or "Stage all".
  std::string bulkAction;
  std::vector<GitChangeRow> rows;
  friend bool operator==(const GitChangeSection&, const GitChangeSection&) = default;
};

struct GitCommitComposer {
  std::string message;
  bool commitEnabled = false;
  friend bool operator==(const GitCommitComposer&, const GitCommitComposer&) = default;
};

struct GitChangesCard {
  // Only in a repository's top folder.
  std::optional<GitCommitComposer> composer;
  bool noChanges = false;
  // "Staged" first when it has files, then "Changes" when it has.
  std::vector<GitChangeSection> sections;
  bool divider = false;
  friend bool operator==(const GitChangesCard&, const GitChangesCard&) = default;
};

struct GitHistoryBadge {
  GitCommitRefBadge badge;
  // Drawn in the accent: the branch HEAD names, or a detached HEAD.
  bool head = false;
  // Another local branch in a repository's top folder: pressing it asks to
  // switch.
  bool switches = false;
  friend bool operator==(const GitHistoryBadge&, const GitHistoryBadge&) = default;
};

struct GitHistoryRow {
  // What the rail draws behind the row; the working tree's has no commit.
  GitGraphLayout::Row rail;
  // The working tree's: "2 staged · 3 changed".
  std::string detail;
  // A commit's.
  std::string subject;
  bool subjectSecondary = false;
  bool subjectSemibold = false;
  std::string meta;
  std::vector<GitHistoryBadge> badges;
  bool isWorkingTree() const { return !rail.commit.has_value(); }
  friend bool operator==(const GitHistoryRow&, const GitHistoryRow&) = default;
};

struct GitCommitsCard {
  std::int64_t laneCount = 1;
  // Every row's leading indent: the rail's width and 6.
  double indent = 0;
  std::vector<GitHistoryRow> rows;
  friend bool operator==(const GitCommitsCard&, const GitCommitsCard&) = default;
};

struct GitConfirmation {
  std::string prompt;
  std::string message;
  friend bool operator==(const GitConfirmation&, const GitConfirmation&) = default;
};

// A page pushed onto the panel's navigation, with its viewer once it has one.
struct GitPanelPage {
  GitPatchPageState page;
  std::optional<ChatDiffViewState> viewer;
  friend bool operator==(const GitPanelPage&, const GitPanelPage&) = default;
};

// What the git panel draws.
struct ChatGitViewState {
  // The status's name, else "Git".
  std::string title;
  bool refreshEnabled = false;
  // An operation runs: a spinner in place of "Refresh".
  bool busy = false;
  bool offline = false;
  std::optional<std::string> actionMessage;
  std::optional<std::string> readError;
  // Ready, no status and no read error.
  bool loading = false;
  // Shown but taking no input: while busy, offline, or stale.
  bool contentDisabled = false;
  // The header and changes cards are there exactly while a status is.
  std::optional<GitHeaderCard> header;
  std::optional<GitChangesCard> changes;
  std::optional<GitCommitsCard> commits;
  std::optional<GitConfirmation> confirmation;
  std::vector<GitPanelPage> pages;
  friend bool operator==(const ChatGitViewState&, const ChatGitViewState&) = default;
};

// The git panel of one chat's workspace: reads the repository's status while
// shown (again 5 s after each reply, at once on a refresh), runs one operation
// at a time after the person confirmed it, and keeps the pages it pushed.
// Every read and change goes to the host through the client for the panel's
// own scope; the panel closes when the selected chat's scope becomes another.
class ChatGitView : public std::enable_shared_from_this<ChatGitView> {
 public:
  static constexpr std::string_view untitled = "Git";
  static constexpr std::string_view offlineText = ComputerWording::offline;
  static constexpr std::string_view doneText = "Done";
  static constexpr Seconds pollInterval{5};
  // The history's dates; the caller's calendar gives the zone and locale.
  static constexpr std::string_view commitDatePattern = "MM-dd HH:mm";

  struct Options {
    std::shared_ptr<ChatViewClient> chat;
    ChatWorkspaceScope scope;
    // Made with the device's time zone and "en_US" when absent.
    std::optional<ChatCalendar> calendar;
  };
  static std::shared_ptr<ChatGitView> create(EventLoop& loop, Options options);
  ~ChatGitView();

  // After each change of what state() gives.
  std::function<void()> onChange;
  // The panel closes itself: its container takes it away.
  std::function<void()> dismiss;

  // Shown: polling starts; gone: it is cancelled. An operation already sent
  // goes on, and its answer is dropped once the panel is gone.
  void appear();
  void disappear();
  void requestRefresh();

  // Runs `request` now unless an operation is in flight (then it is dropped).
  void run(GitOperationRequest request);
  // Opens the dialog for a copy of `request` carrying the shown status's
  // version.
  void askConfirmation(GitOperationRequest request, std::string prompt);
  void confirm();
  void cancelConfirmation();
  void dismissActionMessage();

  // The branch controls.
  void pressBranchButton();
  void pressBranchRow(const std::string& name);
  void setBranchName(std::string text);
  void pressCreateBranch();
  void pressPull();
  void pressPush();
  void pressBadge(const GitCommitRefBadge& badge);

  // The changes card.
  void setCommitMessage(std::string text);
  void pressCommit();
  void pressStageAll();
  void pressUnstageAll();
  void toggleFileStage(const std::string& path, bool staged);
  void toggleTreeMode();
  void toggleFolder(const std::string& key);

  // The navigation: a commit's or a file's diff pushed, the top page popped.
  void openCommit(const std::string& commitID);
  void openFile(const std::string& path, bool staged);
  void popPage();
  const std::vector<std::shared_ptr<GitPatchPage>>& pages() const { return pages_; }

  const std::optional<GitRepoStatusSnapshot>& status() const { return status_; }
  const std::optional<GitOperationRequest>& pendingConfirmation() const { return confirm_; }
  bool writing() const { return writing_; }
  int refreshToken() const { return refreshToken_; }
  const std::string& commitMessage() const { return commitMessage_; }
  const std::string& branchName() const { return branchName_; }
  bool treeMode() const { return treeMode_; }
  ChatGitViewState state() const;

  // The cards as drawn from a status, apart from the panel.
  static std::optional<std::string> upstreamLabel(const GitRepoStatusSnapshot& status);
  static GitHeaderCard headerCard(const GitRepoStatusSnapshot& status, bool drawerOpen,
                                  const std::string& branchName);
  static GitChangesCard changesCard(const GitRepoStatusSnapshot& status,
                                    const std::string& commitMessage, bool treeMode,
                                    const std::set<std::string>& collapsedFolders);
  static std::optional<GitCommitsCard> commitsCard(const GitRepoStatusSnapshot& status,
                                                   const ChatCalendar& calendar);

 private:
  ChatGitView(EventLoop& loop, Options options);

  struct Seen {
    bool ready = false;
    bool tools = false;
    std::optional<int> updates;
    std::optional<ChatWorkspaceScope> scope;
  };
  Seen seen() const;
  void clientChanged();
  void startPolling();
  static Task<void> poll(std::weak_ptr<ChatGitView> weak);
  static Task<void> execute(std::weak_ptr<ChatGitView> weak, std::shared_ptr<ChatViewClient> chat,
                            ChatWorkspaceScope scope, GitOperationRequest request);
  void finish(GitOperationRequest::Action action, std::optional<std::string> failure);
  void push(GitOperationRequest operation, std::string title);
  std::optional<std::string> version() const;
  void changed();

  EventLoop& loop_;
  std::shared_ptr<ChatViewClient> chat_;
  ChatWorkspaceScope scope_;
  ChatCalendar calendar_;

  std::optional<GitRepoStatusSnapshot> status_;
  std::optional<std::string> readError_;
  std::optional<std::string> actionMessage_;
  std::string commitMessage_;
  std::string branchName_;
  bool writing_ = false;
  int refreshToken_ = 0;
  std::optional<GitOperationRequest> confirm_;
  std::string prompt_;
  bool showBranchDrawer_ = false;
  bool treeMode_ = true;
  std::set<std::string> collapsedFolders_;

  std::vector<std::shared_ptr<GitPatchPage>> pages_;
  std::shared_ptr<void> observation_;
  Seen seen_;
  TaskHandle polling_;
};

}  // namespace hx
