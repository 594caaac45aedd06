#include "core/git/git_graph_layout.h"

#include <algorithm>

namespace hx {
namespace {

using Layout = GitGraphLayout;
using Kind = GitCommitRefBadge::Kind;

constexpr std::string_view kWorkingTreeID = "working-tree";

// A lane running down to the commit it waits for.
struct ActiveLane {
  std::string targetID;
  std::int64_t colorIndex = 0;
  bool dashed = false;
};

using Slots = std::vector<std::optional<ActiveLane>>;

bool marksHead(const GitCommitEntry& commit) {
  return std::ranges::any_of(commit.refs, [](const GitCommitRefBadge& badge) {
    return badge.kind == Kind::headBranch || badge.kind == Kind::headDetached;
  });
}

std::optional<std::string> headID(const std::vector<GitCommitEntry>& commits,
                                  const std::optional<std::string>& headOID,
                                  std::string_view branch) {
  if (headOID && std::ranges::any_of(commits, [&](const auto& c) { return c.id == *headOID; })) {
    return headOID;
  }
  for (const GitCommitEntry& commit : commits) {
    for (const GitCommitRefBadge& badge : commit.refs) {
      if (badge.kind == Kind::headBranch || badge.kind == Kind::headDetached ||
          (badge.kind == Kind::localBranch && badge.name == branch)) {
        return commit.id;
      }
    }
  }
  if (commits.empty()) return std::nullopt;
  return commits.front().id;
}

class LaneBuilder {
 public:
  // Reserves a lane for a commit further down: the lowest free lane, a new
  // one, or, with every lane busy, the last lane (whose line is lost).
  std::int64_t claimLane(std::string targetID, std::int64_t colorIndex, bool dashed) {
    const std::size_t slot = openSlot();
    slots_[slot] = ActiveLane{std::move(targetID), colorIndex, dashed};
    noteLane(static_cast<std::int64_t>(slot));
    return static_cast<std::int64_t>(slot);
  }

  Layout::Row commitRow(const GitCommitEntry& commit, const std::optional<std::string>& head) {
    const Slots incoming = slots_;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (incoming[i] && incoming[i]->targetID == commit.id) waiting.push_back(i);
    }

    std::size_t nodeLane = 0;
    std::int64_t nodeColor = 0;
    if (!waiting.empty()) {
      nodeLane = waiting.front();
      nodeColor = incoming[nodeLane]->colorIndex;
      for (std::size_t lane : waiting) slots_[lane].reset();
    } else {
      nodeColor = nextColor();
      nodeLane = openSlot();  // filled by the first parent, if any
    }
    noteLane(static_cast<std::int64_t>(nodeLane));
    const auto node = static_cast<std::int64_t>(nodeLane);

    Layout::Row row{
        .id = commit.id, .commit = commit, .nodeLane = node, .nodeColorIndex = nodeColor};
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (!incoming[i] || i == nodeLane || std::ranges::find(waiting, i) != waiting.end()) continue;
      row.segments.push_back({Layout::PassThrough{static_cast<std::int64_t>(i)},
                              incoming[i]->colorIndex, incoming[i]->dashed});
    }
    for (std::size_t lane : waiting) {
      row.segments.push_back({Layout::TopToCenter{static_cast<std::int64_t>(lane), node},
                              incoming[lane]->colorIndex, incoming[lane]->dashed});
    }
    for (std::size_t position = 0; position < commit.parents.size(); ++position) {
      const std::string& parent = commit.parents[position];
      if (parent.empty()) continue;
      if (position == 0) {
        slots_[nodeLane] = ActiveLane{parent, nodeColor, false};
        row.segments.push_back({Layout::CenterToBottom{node, node}, nodeColor, false});
        continue;
      }
      const auto awaiting = std::ranges::find_if(
          slots_, [&](const auto& slot) { return slot && slot->targetID == parent; });
      if (awaiting != slots_.end()) {
        row.segments.push_back(
            {Layout::CenterToBottom{node, static_cast<std::int64_t>(awaiting - slots_.begin())},
             (*awaiting)->colorIndex, false});
      } else {
        const std::int64_t color = nextColor();
        const std::int64_t lane = claimLane(parent, color, false);
        row.segments.push_back({Layout::CenterToBottom{node, lane}, color, false});
      }
    }

    if ((head && commit.id == *head) || marksHead(commit)) {
      row.nodeStyle = Layout::NodeStyle::headCommit;
    } else if (commit.parents.size() >= 2) {
      row.nodeStyle = Layout::NodeStyle::mergeCommit;
    } else {
      row.nodeStyle = Layout::NodeStyle::standardCommit;
    }
    return row;
  }

  // The working-tree lane takes colour 0; lanes then count on from 1.
  void skipFirstColor() { colorCounter_ = 1; }

  std::int64_t laneCount() const {
    return std::clamp<std::int64_t>(highestLane_ + 1, 1, Layout::maxLanes);
  }

 private:
  // The lowest empty slot, else a new one, else the last slot even though it
  // is busy.
  std::size_t openSlot() {
    const auto it = std::ranges::find_if(slots_, [](const auto& slot) { return !slot; });
    if (it != slots_.end()) return static_cast<std::size_t>(it - slots_.begin());
    if (slots_.size() < static_cast<std::size_t>(Layout::maxLanes)) {
      slots_.emplace_back();
      return slots_.size() - 1;
    }
    return slots_.size() - 1;
  }

  std::int64_t nextColor() { return colorCounter_++ % Layout::colorCount; }

  void noteLane(std::int64_t lane) { highestLane_ = std::max(highestLane_, lane); }

  Slots slots_;
  std::int64_t highestLane_ = 0;
  std::int64_t colorCounter_ = 0;
};

}  // namespace

GitGraphLayout GitGraphLayout::build(const std::vector<GitCommitEntry>& commits,
                                     const std::optional<std::string>& headOID,
                                     std::string_view branch, std::int64_t changeCount) {
  GitGraphLayout layout;
  if (commits.empty() && changeCount < 1) return layout;
  const std::optional<std::string> head = headID(commits, headOID, branch);
  LaneBuilder lanes;

  if (changeCount > 0) {
    Row row{.id = std::string(kWorkingTreeID), .nodeStyle = NodeStyle::workingTree};
    if (head) {
      const std::int64_t lane = lanes.claimLane(*head, 0, true);
      row.nodeLane = lane;
      row.segments.push_back({CenterToBottom{lane, lane}, 0, true});
    }
    layout.rows.push_back(std::move(row));
    lanes.skipFirstColor();
  }
  for (const GitCommitEntry& commit : commits) layout.rows.push_back(lanes.commitRow(commit, head));
  layout.laneCount = lanes.laneCount();
  return layout;
}

}  // namespace hx
