#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/git/git_commit_entry.h"

namespace hx {

// The graph rail beside the commit history: for every row the lane and colour
// of its node and the line pieces drawn in the row. A branch keeps its colour
// from its tip down its first parents; freed lanes are reused lowest first.
struct GitGraphLayout {
  // Lanes 0 to 6; a branch started with every lane busy takes lane 6.
  static constexpr std::int64_t maxLanes = 7;
  // Colour indices 0 to 5, handed out in the order lanes start.
  static constexpr std::int64_t colorCount = 6;

  // Straight through the whole row in `lane`.
  struct PassThrough {
    std::int64_t lane = 0;
    friend bool operator==(const PassThrough&, const PassThrough&) = default;
  };
  // From the top of the row in `fromLane` to the node in `toLane`.
  struct TopToCenter {
    std::int64_t fromLane = 0;
    std::int64_t toLane = 0;
    friend bool operator==(const TopToCenter&, const TopToCenter&) = default;
  };
  // From the node in `fromLane` to the bottom of the row in `toLane`.
  struct CenterToBottom {
    std::int64_t fromLane = 0;
    std::int64_t toLane = 0;
    friend bool operator==(const CenterToBottom&, const CenterToBottom&) = default;
  };
  using SegmentKind = std::variant<PassThrough, TopToCenter, CenterToBottom>;

  struct Segment {
    SegmentKind kind;
    std::int64_t colorIndex = 0;
    bool dashed = false;
    friend bool operator==(const Segment&, const Segment&) = default;
  };

  enum class NodeStyle { workingTree, headCommit, mergeCommit, standardCommit };

  struct Row {
    // The commit id, or "working-tree" for the row of uncommitted changes.
    std::string id;
    std::optional<GitCommitEntry> commit;
    std::int64_t nodeLane = 0;
    std::int64_t nodeColorIndex = 0;
    NodeStyle nodeStyle = NodeStyle::standardCommit;
    // In drawing order.
    std::vector<Segment> segments;
    friend bool operator==(const Row&, const Row&) = default;
  };

  std::vector<Row> rows;
  // Width of the rail in lanes, 1 to maxLanes.
  std::int64_t laneCount = 1;

  // `commits` newest first, every commit before its parents, as a status
  // snapshot lists them. With `changeCount` above 0 a working-tree row on top
  // runs a dashed lane down to the head commit: `headOID` when it is among the
  // commits, else the first commit marked as HEAD or as the local `branch`,
  // else the first commit.
  static GitGraphLayout build(const std::vector<GitCommitEntry>& commits,
                              const std::optional<std::string>& headOID, std::string_view branch,
                              std::int64_t changeCount);

  friend bool operator==(const GitGraphLayout&, const GitGraphLayout&) = default;
};

}  // namespace hx
