// The commit graph of a real repository with branches and merges: every line
// the layout draws must lead from a commit to one of the parents git records.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/git/git_graph_layout.h"
#include "tests/support/git_sandbox.h"

namespace hx {
namespace {

using Layout = GitGraphLayout;
using test::GitSandbox;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The history as the host lists it: newest first, children before parents.
std::vector<GitCommitEntry> history(GitSandbox& repo, bool allBranches = false) {
  std::vector<std::string> args{"log", "--topo-order", "--format=%H%x1f%P%x1f%s"};
  if (allBranches) args.push_back("--all");
  std::vector<GitCommitEntry> commits;
  for (const auto& record : test::gitRecords(repo.git(args), '\n')) {
    const auto fields = test::gitRecords(record, '\x1f');
    commits.push_back({.id = fields.at(0),
                       .subject = fields.at(2),
                       .parents = test::gitRecords(fields.at(1), ' ')});
  }
  return commits;
}

// Walks the rows keeping the lanes open below each one and checks that lines
// start only at a commit, towards its parents, and end only at the commit they
// lead to. Leaves in `open` the lanes still open at the bottom.
void followLanes(const Layout& layout, const std::string& headID,
                 std::map<std::int64_t, std::string>& open) {
  open.clear();
  for (const auto& row : layout.rows) {
    SCOPED_TRACE(row.id);
    EXPECT_GE(row.nodeLane, 0);
    EXPECT_LT(row.nodeLane, layout.laneCount);
    if (!row.commit) {
      // The working-tree row: one dashed line down to the head commit.
      EXPECT_EQ(row.nodeStyle, Layout::NodeStyle::workingTree);
      EXPECT_TRUE(open.empty());
      EXPECT_EQ(row.segments.size(), 1u);
      const auto& down = std::get<Layout::CenterToBottom>(row.segments.at(0).kind);
      EXPECT_TRUE(row.segments[0].dashed);
      open[down.toLane] = headID;
      continue;
    }
    std::map<std::int64_t, std::string> below;
    std::set<std::int64_t> arrived;
    std::size_t parent = 0;
    const auto& parents = row.commit->parents;
    std::optional<std::int64_t> arrivingColor;
    for (const auto& segment : row.segments) {
      if (const auto* pass = std::get_if<Layout::PassThrough>(&segment.kind)) {
        ASSERT_TRUE(open.contains(pass->lane));
        EXPECT_NE(open[pass->lane], row.id);
        below[pass->lane] = open[pass->lane];
      } else if (const auto* top = std::get_if<Layout::TopToCenter>(&segment.kind)) {
        ASSERT_TRUE(open.contains(top->fromLane));
        EXPECT_EQ(open[top->fromLane], row.id);
        EXPECT_EQ(top->toLane, row.nodeLane);
        arrived.insert(top->fromLane);
        if (!arrivingColor) arrivingColor = segment.colorIndex;
      } else {
        const auto& down = std::get<Layout::CenterToBottom>(segment.kind);
        EXPECT_EQ(down.fromLane, row.nodeLane);
        EXPECT_FALSE(segment.dashed);
        ASSERT_LT(parent, parents.size());
        EXPECT_TRUE(!below.contains(down.toLane) || below[down.toLane] == parents[parent]);
        below[down.toLane] = parents[parent++];
      }
    }
    EXPECT_EQ(parent, parents.size()) << "a parent without a line";
    for (const auto& [lane, target] : open) {
      EXPECT_TRUE(target == row.id ? arrived.contains(lane) : below.contains(lane))
          << "lane " << lane;
    }
    // A branch keeps its colour down to the node it arrives at.
    if (arrivingColor) {
      EXPECT_EQ(row.nodeColorIndex, *arrivingColor);
    }
    open = below;
  }
}

bool allLanesEndAtTheirCommit(const Layout& layout, const std::string& headID) {
  std::map<std::int64_t, std::string> open;
  followLanes(layout, headID, open);
  return open.empty();
}

TEST(GitGraphGolden, EveryLineLeadsToAParentGitRecords) {
  GitSandbox repo;
  const auto commitFile = [&](const std::string& name, const std::string& message) {
    repo.write(name, message + "\n");
    return repo.commitAll(message);
  };
  const auto merge = [&](const std::string& branch) {
    repo.git({"merge", "--no-ff", "--quiet", "-m", "Merge " + branch, branch});
    return trimmed(repo.git({"rev-parse", "HEAD"}));
  };
  commitFile("a", "A");
  commitFile("b", "B");
  repo.git({"switch", "--quiet", "-c", "feature"});
  commitFile("f1", "F1");
  commitFile("f2", "F2");
  repo.git({"switch", "--quiet", "main"});
  commitFile("c", "C");
  repo.git({"switch", "--quiet", "-c", "topic"});
  commitFile("t1", "T1");
  repo.git({"switch", "--quiet", "main"});
  commitFile("d", "D");
  const std::string firstMerge = merge("feature");
  const std::string secondMerge = merge("topic");
  repo.git({"switch", "--quiet", "-c", "later", "feature"});
  commitFile("g", "G");
  repo.git({"switch", "--quiet", "main"});
  const std::string head = commitFile("e", "E");
  repo.write("uncommitted", "x\n");

  // Every branch's history, as a snapshot would list it with all refs.
  const auto commits = history(repo, /*allBranches=*/true);
  ASSERT_EQ(commits.size(), 11u);
  const std::int64_t changes =
      static_cast<std::int64_t>(test::gitRecords(repo.git({"status", "--porcelain"}), '\n').size());
  ASSERT_EQ(changes, 1);

  const auto layout = Layout::build(commits, head, "main", changes);
  ASSERT_EQ(layout.rows.size(), commits.size() + 1);
  EXPECT_TRUE(allLanesEndAtTheirCommit(layout, head));
  EXPECT_GE(layout.laneCount, 2);

  const std::set<std::string> merges{firstMerge, secondMerge};
  EXPECT_EQ(test::gitRecords(trimmed(repo.git({"rev-list", "--merges", "--all"})), '\n').size(),
            merges.size());
  for (const auto& row : layout.rows) {
    if (!row.commit) continue;
    const auto expected = row.id == head            ? Layout::NodeStyle::headCommit
                          : merges.contains(row.id) ? Layout::NodeStyle::mergeCommit
                                                    : Layout::NodeStyle::standardCommit;
    EXPECT_EQ(row.nodeStyle, expected) << row.commit->subject;
  }
}

TEST(GitGraphGolden, LinearHistoryStaysInOneLane) {
  GitSandbox repo;
  for (int i = 0; i < 5; ++i) {
    repo.write("f", std::to_string(i));
    repo.commitAll("commit " + std::to_string(i));
  }
  const auto commits = history(repo);
  const auto layout = Layout::build(commits, trimmed(repo.git({"rev-parse", "HEAD"})), "main", 0);
  EXPECT_EQ(layout.laneCount, 1);
  for (const auto& row : layout.rows) {
    EXPECT_EQ(row.nodeLane, 0);
    EXPECT_EQ(row.nodeColorIndex, 0);
  }
  EXPECT_TRUE(allLanesEndAtTheirCommit(layout, commits.front().id));
}

}  // namespace
}  // namespace hx
