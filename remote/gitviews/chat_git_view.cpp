#include "remote/gitviews/chat_git_view.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/base/error_text.h"
#include "core/codec/unicode_text.h"
#include "core/git/git_file_tree_node.h"
#include "core/git/git_path.h"
#include "platform/runtime/cancel.h"
#include "remote/gitviews/git_rail_geometry.h"

namespace hx {
namespace {

using GitAction = GitOperationRequest::Action;

// The host's texts when a failure carries none.
constexpr std::string_view gitFallbackFailure = "Refresh and try again.";
constexpr std::string_view gitStagedPrefix = "s:";
constexpr std::string_view gitUnstagedPrefix = "u:";

std::string gitTrimmed(const std::string& text) {
  return std::string(Unicode::trimWhitespaceAndNewlines(text));
}

// A name on one line: a line feed in it would break the row.
std::string gitOneLine(std::string name) {
  if (name.find('\n') == std::string::npos) return name;
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    if (c == '\n') {
      shown += "\u21B5";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The first character of a status letter, whole even when it is not ASCII.
std::string gitFirstCharacter(const std::string& text) {
  if (text.empty()) return text;
  std::size_t end = 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

std::string gitJoined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += " \u00B7 ";
    text += part;
  }
  return text;
}

GitChangeRow gitFileRow(const GitFileStatusEntry& entry, bool staged, std::int64_t depth,
                        bool flat) {
  GitChangeRow row;
  row.staged = staged;
  row.depth = depth;
  row.name = gitOneLine(std::string(GitPath::fileName(entry.path)));
  row.path = entry.path;
  if (flat) {
    std::string directory = entry.directory();
    if (!directory.empty()) row.directory = std::move(directory);
  }
  row.lineCounts = entry.lineCounts(staged);
  row.indexStatus = entry.indexStatus;
  row.worktreeStatus = entry.worktreeStatus;
  return row;
}

GitChangeSection gitSection(const std::vector<GitFileStatusEntry>& entries, bool staged,
                            bool withToggle, bool treeMode,
                            const std::set<std::string>& collapsedFolders) {
  GitChangeSection built;
  built.staged = staged;
  built.heading = std::string(staged ? "Staged " : "Changes ") + std::to_string(entries.size());
  if (withToggle) {
    built.toggle = treeMode ? GitListToggle{"list.bullet.indent", "Show list"}
                            : GitListToggle{"list.bullet", "Show folders"};
  }
  built.bulkAction = staged ? "Unstage all" : "Stage all";
  built.rows.reserve(entries.size());
  if (!treeMode) {
    for (const GitFileStatusEntry& entry : entries)
      built.rows.push_back(gitFileRow(entry, staged, 0, true));
    return built;
  }
  const std::string_view prefix = staged ? gitStagedPrefix : gitUnstagedPrefix;
  std::set<std::string> collapsed;
  for (const std::string& key : collapsedFolders) {
    if (key.starts_with(prefix)) collapsed.insert(key.substr(prefix.size()));
  }
  const std::vector<GitFileTreeNode> tree = GitFileTreeNode::build(entries);
  const std::vector<const GitFileTreeNode*> visible =
      GitFileTreeNode::visibleNodes(tree, collapsed);
  built.rows.reserve(visible.size());
  for (const GitFileTreeNode* node : visible) {
    if (node->file) {
      built.rows.push_back(gitFileRow(*node->file, staged, node->depth, false));
      continue;
    }
    GitChangeRow folder;
    folder.folder = true;
    folder.key = std::string(prefix) + node->id;
    folder.depth = node->depth;
    folder.name = node->name;
    folder.staged = staged;
    folder.collapsed = collapsed.contains(node->id);
    built.rows.push_back(std::move(folder));
  }
  return built;
}

bool gitCommitReady(const GitRepoStatusSnapshot& status, const std::string& message) {
  return std::ranges::any_of(status.files,
                             [](const GitFileStatusEntry& e) { return e.hasStagedChange(); }) &&
         !gitTrimmed(message).empty();
}

}  // namespace

std::string GitChangeRow::letter() const {
  const GitFileStatusEntry entry{.indexStatus = indexStatus, .worktreeStatus = worktreeStatus};
  return gitFirstCharacter(entry.statusLetter(staged));
}

std::vector<DiffCountLabel> GitChangeRow::counts() const {
  if (!lineCounts) return {};
  return diffCountLabels(lineCounts->additions, lineCounts->deletions);
}

std::string GitChangeRow::accessibleName() const { return (staged ? "Unstage " : "Stage ") + path; }

std::shared_ptr<ChatGitView> ChatGitView::create(EventLoop& loop, Options options) {
  return std::shared_ptr<ChatGitView>(new ChatGitView(loop, std::move(options)));
}

ChatGitView::ChatGitView(EventLoop& loop, Options options)
    : loop_(loop),
      chat_(std::move(options.chat)),
      scope_(std::move(options.scope)),
      calendar_(options.calendar ? std::move(*options.calendar)
                                 : ChatCalendar::currentZone("en_US")) {}

ChatGitView::~ChatGitView() { polling_.cancel(); }

void ChatGitView::changed() {
  if (onChange) onChange();
}

ChatGitView::Seen ChatGitView::seen() const {
  Seen now;
  now.ready = chat_->ready();
  now.tools = chat_->supportsWorkspaceTools();
  const auto updates = chat_->gitUpdates();
  if (const auto found = updates.find(scope_.project); found != updates.end())
    now.updates = found->second;
  now.scope = chat_->workspaceScope();
  return now;
}

void ChatGitView::appear() {
  if (observation_) return;
  seen_ = seen();
  observation_ = chat_->observe([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->clientChanged();
  });
  startPolling();
}

void ChatGitView::disappear() {
  observation_.reset();
  polling_.cancel();
  polling_ = {};
}

void ChatGitView::clientChanged() {
  const Seen now = seen();
  const Seen before = std::exchange(seen_, now);
  if (now.scope != before.scope && now.scope != scope_) {
    if (dismiss) dismiss();
    return;
  }
  if (now.ready != before.ready || now.tools != before.tools || now.updates != before.updates) {
    requestRefresh();
  }
  changed();
}

void ChatGitView::requestRefresh() {
  ++refreshToken_;
  if (observation_) startPolling();
}

void ChatGitView::startPolling() {
  polling_.cancel();
  polling_ = spawn(loop_, poll(weak_from_this()), "git panel status");
}

Task<void> ChatGitView::poll(std::weak_ptr<ChatGitView> weak) {
  std::shared_ptr<ChatGitView> self = weak.lock();
  if (!self) co_return;
  const std::shared_ptr<ChatViewClient> chat = self->chat_;
  const ChatWorkspaceScope scope = self->scope_;
  EventLoop& loop = self->loop_;
  self.reset();
  if (!chat->ready() || chat->workspaceScope() != scope) co_return;
  for (;;) {
    std::optional<GitOperationResult> result;
    std::optional<std::string> failure;
    try {
      result = co_await chat->requestGit(GitOperationRequest{}, scope);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      failure = errorText(std::current_exception(), std::string(gitFallbackFailure));
    }
    const CancelToken token = co_await currentCancelToken();
    if (token.cancelled()) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (result) {
      self->status_ = std::move(result->status);
      self->readError_.reset();
    } else {
      self->readError_ = std::move(failure);
    }
    self->changed();
    self.reset();
    co_await sleepFor(loop, pollInterval);
    const CancelToken after = co_await currentCancelToken();
    if (after.cancelled()) co_return;
  }
}

void ChatGitView::run(GitOperationRequest request) {
  if (writing_) return;
  writing_ = true;
  changed();
  // Not the panel's task: a refresh or the panel's going does not call back
  // a change already sent.
  spawn(loop_, execute(weak_from_this(), chat_, scope_, std::move(request)), "git panel operation");
}

Task<void> ChatGitView::execute(std::weak_ptr<ChatGitView> weak,
                                std::shared_ptr<ChatViewClient> chat, ChatWorkspaceScope scope,
                                GitOperationRequest request) {
  std::optional<std::string> failure;
  try {
    co_await chat->requestGit(request, scope);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = errorText(std::current_exception(), std::string(gitFallbackFailure));
  }
  if (const auto self = weak.lock()) self->finish(request.action, std::move(failure));
}

void ChatGitView::finish(GitOperationRequest::Action action, std::optional<std::string> failure) {
  if (failure) {
    actionMessage_ = std::move(failure);
  } else {
    if (action == GitAction::commit) commitMessage_.clear();
    if (action == GitAction::createBranch) branchName_.clear();
    actionMessage_ = std::string(doneText);
  }
  writing_ = false;
  requestRefresh();
  changed();
}

std::optional<std::string> ChatGitView::version() const {
  if (!status_) return std::nullopt;
  return status_->version;
}

void ChatGitView::askConfirmation(GitOperationRequest request, std::string prompt) {
  request.expectedVersion = version();
  prompt_ = std::move(prompt);
  confirm_ = std::move(request);
  changed();
}

void ChatGitView::confirm() {
  if (!confirm_) return;
  GitOperationRequest request = std::move(*confirm_);
  confirm_.reset();
  changed();
  run(std::move(request));
}

void ChatGitView::cancelConfirmation() {
  if (!confirm_) return;
  confirm_.reset();
  changed();
}

void ChatGitView::dismissActionMessage() {
  actionMessage_.reset();
  changed();
}

void ChatGitView::pressBranchButton() {
  if (!status_ || !status_->isRoot) return;
  showBranchDrawer_ = !showBranchDrawer_;
  changed();
}

void ChatGitView::pressBranchRow(const std::string& name) {
  if (!status_ || name == status_->branch) return;
  askConfirmation({.action = GitAction::switchBranch, .branch = name}, "Switch to " + name + "?");
}

void ChatGitView::setBranchName(std::string text) {
  branchName_ = std::move(text);
  changed();
}

void ChatGitView::pressCreateBranch() {
  const std::string name = gitTrimmed(branchName_);
  if (name.empty()) return;
  askConfirmation({.action = GitAction::createBranch, .branch = name},
                  "Create and switch to " + name + "?");
}

void ChatGitView::pressPull() {
  if (!status_ || !status_->upstream || !status_->isRoot) return;
  askConfirmation({.action = GitAction::pull}, "Pull from " + *status_->upstream + "?");
}

void ChatGitView::pressPush() {
  if (!status_ || !status_->upstream || !status_->isRoot) return;
  askConfirmation({.action = GitAction::push},
                  "Push " + status_->branch + " to " + *status_->upstream + "?");
}

void ChatGitView::pressBadge(const GitCommitRefBadge& badge) {
  if (!status_ || !status_->isRoot || badge.kind != GitCommitRefBadge::Kind::localBranch) return;
  pressBranchRow(badge.name);
}

void ChatGitView::setCommitMessage(std::string text) {
  commitMessage_ = std::move(text);
  changed();
}

void ChatGitView::pressCommit() {
  if (!status_ || !status_->isRoot || !gitCommitReady(*status_, commitMessage_)) return;
  askConfirmation({.action = GitAction::commit, .message = commitMessage_},
                  "Commit to " + status_->branch + "?");
}

void ChatGitView::pressStageAll() {
  if (!status_) return;
  askConfirmation({.action = GitAction::stage}, "Stage all files?");
}

void ChatGitView::pressUnstageAll() {
  if (!status_) return;
  askConfirmation({.action = GitAction::unstage}, "Unstage all files?");
}

void ChatGitView::toggleFileStage(const std::string& path, bool staged) {
  run({.action = staged ? GitAction::unstage : GitAction::stage,
       .path = path,
       .expectedVersion = version()});
}

void ChatGitView::toggleTreeMode() {
  treeMode_ = !treeMode_;
  changed();
}

void ChatGitView::toggleFolder(const std::string& key) {
  if (!collapsedFolders_.erase(key)) collapsedFolders_.insert(key);
  changed();
}

void ChatGitView::push(GitOperationRequest operation, std::string title) {
  auto page = GitPatchPage::create(loop_, chat_, scope_, std::move(operation), std::move(title));
  page->onChange = [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->changed();
  };
  pages_.push_back(std::move(page));
  changed();
}

void ChatGitView::openCommit(const std::string& commitID) {
  push({.action = GitAction::diff, .commitID = commitID}, commitID.substr(0, 8));
}

void ChatGitView::openFile(const std::string& path, bool staged) {
  const GitFileStatusEntry entry{.path = path};
  push({.action = GitAction::diff, .path = path, .staged = staged}, entry.fileName());
}

void ChatGitView::popPage() {
  if (pages_.empty()) return;
  pages_.back()->disappear();
  pages_.pop_back();
  changed();
}

std::optional<std::string> ChatGitView::upstreamLabel(const GitRepoStatusSnapshot& status) {
  if (!status.upstream || status.upstream->empty()) return std::nullopt;
  if (!status.branch.empty() && status.upstream->ends_with("/" + status.branch))
    return std::nullopt;
  return status.upstream;
}

GitHeaderCard ChatGitView::headerCard(const GitRepoStatusSnapshot& status, bool drawerOpen,
                                      const std::string& branchName) {
  GitHeaderCard card;
  GitBranchBar& bar = card.bar;
  bar.branch = status.branch.empty() ? "HEAD" : status.branch;
  if (status.isRoot) bar.chevron = drawerOpen ? "chevron.up" : "chevron.down";
  bar.upstreamLabel = upstreamLabel(status);
  const std::int64_t ahead = status.effectiveAheadCount();
  const std::int64_t behind = status.effectiveBehindCount();
  if (status.upstream) {
    if (ahead > 0) bar.ahead = "\u2191" + std::to_string(ahead);
    if (behind > 0) bar.behind = "\u2193" + std::to_string(behind);
  }
  bar.pullAndPush = status.upstream && status.isRoot;
  bar.pullSemibold = behind > 0;
  bar.pushSemibold = ahead > 0;
  if (drawerOpen && status.isRoot) {
    GitBranchDrawer drawer;
    for (const std::string& name : status.branches)
      drawer.rows.push_back({.name = name, .current = name == status.branch});
    drawer.branchName = branchName;
    drawer.createEnabled = !gitTrimmed(branchName).empty();
    card.drawer = std::move(drawer);
  }
  card.stageAndDiffOnly = !status.isRoot;
  return card;
}

GitChangesCard ChatGitView::changesCard(const GitRepoStatusSnapshot& status,
                                        const std::string& commitMessage, bool treeMode,
                                        const std::set<std::string>& collapsedFolders) {
  std::vector<GitFileStatusEntry> staged;
  std::vector<GitFileStatusEntry> unstaged;
  for (const GitFileStatusEntry& entry : status.files) {
    if (entry.hasStagedChange()) staged.push_back(entry);
    if (entry.hasUnstagedChange()) unstaged.push_back(entry);
  }
  GitChangesCard card;
  if (status.isRoot) {
    card.composer = GitCommitComposer{.message = commitMessage,
                                      .commitEnabled = gitCommitReady(status, commitMessage)};
  }
  card.noChanges = status.files.empty();
  if (!staged.empty())
    card.sections.push_back(gitSection(staged, true, true, treeMode, collapsedFolders));
  card.divider = !staged.empty() && !unstaged.empty();
  if (!unstaged.empty()) {
    card.sections.push_back(
        gitSection(unstaged, false, staged.empty(), treeMode, collapsedFolders));
  }
  return card;
}

std::optional<GitCommitsCard> ChatGitView::commitsCard(const GitRepoStatusSnapshot& status,
                                                       const ChatCalendar& calendar) {
  if (status.commits.empty() && status.files.empty()) return std::nullopt;
  const GitGraphLayout layout =
      GitGraphLayout::build(status.commits, status.headOID, status.branch,
                            static_cast<std::int64_t>(status.files.size()));
  GitCommitsCard card;
  card.laneCount = layout.laneCount;
  card.indent = GitRailGeometry::railWidth(layout.laneCount) + 6;
  for (const GitGraphLayout::Row& rail : layout.rows) {
    GitHistoryRow row;
    row.rail = rail;
    if (!rail.commit) {
      const auto stagedCount = std::ranges::count_if(
          status.files, [](const GitFileStatusEntry& e) { return e.hasStagedChange(); });
      const auto changedCount = std::ranges::count_if(
          status.files, [](const GitFileStatusEntry& e) { return e.hasUnstagedChange(); });
      row.detail = gitJoined({stagedCount > 0 ? std::to_string(stagedCount) + " staged" : "",
                              changedCount > 0 ? std::to_string(changedCount) + " changed" : ""});
      card.rows.push_back(std::move(row));
      continue;
    }
    const GitCommitEntry& commit = *rail.commit;
    row.subject = commit.subject.empty() ? "Untitled commit" : commit.subject;
    row.subjectSecondary = commit.subject.empty();
    row.subjectSemibold = rail.nodeStyle == GitGraphLayout::NodeStyle::headCommit;
    row.meta =
        gitJoined({commit.id.substr(0, 7), commit.author.value_or(""),
                   commit.timestamp ? calendar.format(*commit.timestamp, commitDatePattern) : ""});
    for (const GitCommitRefBadge& badge : commit.refs) {
      using Kind = GitCommitRefBadge::Kind;
      row.badges.push_back(
          {.badge = badge,
           .head = badge.kind == Kind::headBranch || badge.kind == Kind::headDetached,
           .switches =
               status.isRoot && badge.kind == Kind::localBranch && badge.name != status.branch});
    }
    card.rows.push_back(std::move(row));
  }
  return card;
}

ChatGitViewState ChatGitView::state() const {
  ChatGitViewState state;
  const bool ready = chat_->ready();
  state.title = status_ ? status_->name : std::string(untitled);
  state.refreshEnabled = ready;
  state.busy = writing_;
  state.offline = !ready;
  state.actionMessage = actionMessage_;
  state.readError = readError_;
  state.loading = !status_ && ready && !readError_;
  state.contentDisabled = writing_ || !ready || (readError_ && status_);
  if (status_) {
    state.header = headerCard(*status_, showBranchDrawer_, branchName_);
    state.changes = changesCard(*status_, commitMessage_, treeMode_, collapsedFolders_);
    state.commits = commitsCard(*status_, calendar_);
  }
  if (confirm_) {
    state.confirmation = GitConfirmation{.prompt = prompt_,
                                         .message = confirm_->message ? *confirm_->message
                                                    : status_         ? status_->name
                                                                      : ""};
  }
  for (const auto& page : pages_) {
    GitPanelPage shown{.page = page->state()};
    if (page->viewer()) shown.viewer = page->viewer()->state();
    state.pages.push_back(std::move(shown));
  }
  return state;
}

}  // namespace hx
