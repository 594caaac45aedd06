#include "core/git/git_graph_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hx {
namespace {

using Layout = GitGraphLayout;
using BadgeKind = GitCommitRefBadge::Kind;

GitCommitEntry commit(std::string id, std::vector<std::string> parents,
                      std::vector<GitCommitRefBadge> refs = {}) {
  return GitCommitEntry{
      .id = std::move(id), .subject = "s", .parents = std::move(parents), .refs = std::move(refs)};
}

std::string styleName(Layout::NodeStyle style) {
  switch (style) {
    case Layout::NodeStyle::workingTree:
      return "wt";
    case Layout::NodeStyle::headCommit:
      return "head";
    case Layout::NodeStyle::mergeCommit:
      return "merge";
    case Layout::NodeStyle::standardCommit:
      return "std";
  }
  return "?";
}

// "<id> <lane>/<colour> <style>: <segments>", a segment as "|L", "F>T." (top
// to node) or ".F>T" (node to bottom), then ":<colour>" and "~" when dashed.
std::string describe(const Layout::Row& row) {
  std::string text = row.id + " " + std::to_string(row.nodeLane) + "/" +
                     std::to_string(row.nodeColorIndex) + " " + styleName(row.nodeStyle) + ":";
  for (const auto& segment : row.segments) {
    text += " ";
    if (const auto* pass = std::get_if<Layout::PassThrough>(&segment.kind)) {
      text += "|" + std::to_string(pass->lane);
    } else if (const auto* top = std::get_if<Layout::TopToCenter>(&segment.kind)) {
      text += std::to_string(top->fromLane) + ">" + std::to_string(top->toLane) + ".";
    } else if (const auto* bottom = std::get_if<Layout::CenterToBottom>(&segment.kind)) {
      text += "." + std::to_string(bottom->fromLane) + ">" + std::to_string(bottom->toLane);
    }
    text += ":" + std::to_string(segment.colorIndex) + (segment.dashed ? "~" : "");
  }
  return text;
}

std::vector<std::string> describe(const Layout& layout) {
  std::vector<std::string> rows;
  for (const auto& row : layout.rows) rows.push_back(describe(row));
  return rows;
}

using Rows = std::vector<std::string>;

const std::vector<GitCommitEntry> kLinear{commit("c", {"b"}), commit("b", {"a"}), commit("a", {})};

TEST(GitGraphLayout, EmptyHistory) {
  EXPECT_EQ(Layout::build({}, std::nullopt, "main", 0), (Layout{.rows = {}, .laneCount = 1}));
  const auto changes = Layout::build({}, "abc", "main", 3);
  EXPECT_EQ(describe(changes), (Rows{"working-tree 0/0 wt:"}));
  EXPECT_EQ(changes.laneCount, 1);
  EXPECT_FALSE(changes.rows[0].commit.has_value());
}

TEST(GitGraphLayout, LinearHistory) {
  const auto layout = Layout::build(kLinear, std::nullopt, "main", 0);
  EXPECT_EQ(describe(layout),
            (Rows{"c 0/0 head: .0>0:0", "b 0/0 std: 0>0.:0 .0>0:0", "a 0/0 std: 0>0.:0"}));
  EXPECT_EQ(layout.laneCount, 1);
  EXPECT_EQ(layout.rows[1].commit, kLinear[1]);
}

TEST(GitGraphLayout, WorkingTreeLaneIsDashedDownToTheHead) {
  EXPECT_EQ(describe(Layout::build(kLinear, "c", "main", 2)),
            (Rows{"working-tree 0/0 wt: .0>0:0~", "c 0/0 head: 0>0.:0~ .0>0:0",
                  "b 0/0 std: 0>0.:0 .0>0:0", "a 0/0 std: 0>0.:0"}));
  // A head that is not the newest commit: the dashed lane passes the newer one.
  EXPECT_EQ(describe(Layout::build(kLinear, "b", "main", 1)),
            (Rows{"working-tree 0/0 wt: .0>0:0~", "c 1/1 std: |0:0~ .1>1:1",
                  "b 0/0 head: 0>0.:0~ 1>0.:1 .0>0:0", "a 0/0 std: 0>0.:0"}));
}

TEST(GitGraphLayout, HeadFallsBackToBadgesThenToTheFirstCommit) {
  const std::vector<GitCommitEntry> marked{
      commit("c", {"b"}), commit("b", {"a"}, {{"main", BadgeKind::localBranch}}), commit("a", {})};
  // The local branch named like the current branch marks the head.
  EXPECT_EQ(Layout::build(marked, "unknown", "main", 1).rows[2].nodeStyle,
            Layout::NodeStyle::headCommit);
  EXPECT_EQ(Layout::build(marked, "unknown", "main", 1).rows[1].nodeStyle,
            Layout::NodeStyle::standardCommit);
  // Another branch's badge does not; the first commit is the head then.
  const auto other = Layout::build(marked, "unknown", "dev", 1);
  EXPECT_EQ(describe(other)[1], "c 0/0 head: 0>0.:0~ .0>0:0");
}

TEST(GitGraphLayout, DetachedHeadBadgeIsAlwaysDrawnAsHead) {
  const std::vector<GitCommitEntry> commits{commit("c", {"b"}),
                                            commit("b", {}, {{"HEAD", BadgeKind::headDetached}})};
  const auto layout = Layout::build(commits, "c", "main", 0);
  EXPECT_EQ(layout.rows[0].nodeStyle, Layout::NodeStyle::headCommit);
  EXPECT_EQ(layout.rows[1].nodeStyle, Layout::NodeStyle::headCommit);
}

TEST(GitGraphLayout, MergeOpensALaneAndTheForkPointClosesBoth) {
  // m merges f into b; f and b both come from a.
  const std::vector<GitCommitEntry> commits{commit("m", {"b", "f"}), commit("f", {"a"}),
                                            commit("b", {"a"}), commit("a", {})};
  const auto layout = Layout::build(commits, "m", "main", 0);
  EXPECT_EQ(describe(layout), (Rows{"m 0/0 head: .0>0:0 .0>1:1", "f 1/1 std: |0:0 1>1.:1 .1>1:1",
                                    "b 0/0 std: |1:1 0>0.:0 .0>0:0", "a 0/0 std: 0>0.:0 1>0.:1"}));
  EXPECT_EQ(layout.laneCount, 2);
  // The merge's second parent already awaited by a lane: no new lane.
  const std::vector<GitCommitEntry> awaited{commit("t", {"x"}), commit("m", {"y", "x"}),
                                            commit("x", {}), commit("y", {})};
  EXPECT_EQ(describe(Layout::build(awaited, "t", "main", 0)),
            (Rows{"t 0/0 head: .0>0:0", "m 1/1 merge: |0:0 .1>1:1 .1>0:0", "x 0/0 std: |1:1 0>0.:0",
                  "y 1/1 std: 1>1.:1"}));
}

TEST(GitGraphLayout, EmptyParentIdsAreSkipped) {
  const std::vector<GitCommitEntry> commits{commit("b", {"", ""}), commit("a", {"", "z"}),
                                            commit("z", {})};
  EXPECT_EQ(describe(Layout::build(commits, "b", "main", 0)),
            (Rows{"b 0/0 head:", "a 0/1 merge: .0>0:2", "z 0/2 std: 0>0.:2"}));
}

TEST(GitGraphLayout, SevenBusyLanesShareTheLastLane) {
  // Eight branch tips, each with its own root: the eighth tip takes lane 6.
  std::vector<GitCommitEntry> commits;
  for (int i = 0; i < 8; ++i)
    commits.push_back(commit("t" + std::to_string(i), {"r" + std::to_string(i)}));
  commits.push_back(commit("r7", {}));
  const auto layout = Layout::build(commits, "t0", "main", 0);
  EXPECT_EQ(layout.laneCount, 7);
  EXPECT_EQ(describe(layout.rows[6]), "t6 6/0 std: |0:0 |1:1 |2:2 |3:3 |4:4 |5:5 .6>6:0");
  // Lane 6 is not drawn through the eighth tip's row and now leads to its parent.
  EXPECT_EQ(describe(layout.rows[7]), "t7 6/1 std: |0:0 |1:1 |2:2 |3:3 |4:4 |5:5 .6>6:1");
  EXPECT_EQ(describe(layout.rows[8]), "r7 6/1 std: |0:0 |1:1 |2:2 |3:3 |4:4 |5:5 6>6.:1");
}

TEST(GitGraphLayout, AMergeWithEveryLaneBusyOverwritesTheLastLane) {
  std::vector<GitCommitEntry> commits;
  for (int i = 0; i < 6; ++i)
    commits.push_back(commit("t" + std::to_string(i), {"r" + std::to_string(i)}));
  commits.push_back(commit("m", {"p", "q"}));
  const auto layout = Layout::build(commits, "t0", "main", 0);
  EXPECT_EQ(describe(layout.rows[6]), "m 6/0 merge: |0:0 |1:1 |2:2 |3:3 |4:4 |5:5 .6>6:0 .6>6:1");
  EXPECT_EQ(layout.laneCount, 7);
}

}  // namespace
}  // namespace hx
