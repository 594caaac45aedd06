#include "core/git/git_file_tree_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hx {
namespace {

std::vector<GitFileStatusEntry> entries(std::initializer_list<std::string_view> paths) {
  std::vector<GitFileStatusEntry> out;
  for (auto path : paths) {
    out.push_back({.path = std::string(path), .indexStatus = "M", .worktreeStatus = " "});
  }
  return out;
}

// Each visible row as "<depth>:<id>:<name>:<files>".
std::vector<std::string> rows(const std::vector<GitFileTreeNode>& nodes,
                              const std::set<std::string>& collapsed = {}) {
  std::vector<std::string> out;
  for (const GitFileTreeNode* node : GitFileTreeNode::visibleNodes(nodes, collapsed)) {
    out.push_back(std::to_string(node->depth) + ":" + node->id + ":" + node->name + ":" +
                  std::to_string(node->totalFileCount));
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(GitFileTree, BuildsFoldersBeforeFilesAndJoinsSingleFolderChains) {
  const struct {
    std::string_view name;
    std::vector<GitFileStatusEntry> entries;
    Rows rows;
  } cases[] = {
      {"nothing", {}, {}},
      {"top-level file", entries({"README.md"}), {"0:file:README.md:README.md:1"}},
      {"two files in one folder",
       entries({"src/b.c", "src/a.c"}),
       {"0:dir:src:src:2", "1:file:src/a.c:a.c:1", "1:file:src/b.c:b.c:1"}},
      {"one file three folders deep",
       entries({"a/b/c/f.txt"}),
       {"0:dir:a/b/c:a/b/c:1", "1:file:a/b/c/f.txt:f.txt:1"}},
      {"a folder with a file is not joined with the chain below it",
       entries({"a/top.txt", "a/b/c/deep.txt"}),
       {"0:dir:a:a:2", "1:dir:a/b/c:b/c:1", "2:file:a/b/c/deep.txt:deep.txt:1",
        "1:file:a/top.txt:top.txt:1"}},
      {"a chain ends where a folder has two sub-folders",
       entries({"a/b/x/1", "a/b/y/2"}),
       {"0:dir:a/b:a/b:2", "1:dir:a/b/x:x:1", "2:file:a/b/x/1:1:1", "1:dir:a/b/y:y:1",
        "2:file:a/b/y/2:2:1"}},
      {"an untracked folder is a file node",
       entries({"build/", "src/gen/"}),
       {"0:dir:src:src:1", "1:file:src/gen/:src/gen/:1", "0:file:build/:build/:1"}},
      {"stray slashes make no empty folders",
       entries({"/lead/x", "a//b"}),
       {"0:dir:a:a:1", "1:file:a//b:b:1", "0:dir:lead:lead:1", "1:file:/lead/x:x:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(GitFileTreeNode::build(c.entries)), c.rows);
  }
}

TEST(GitFileTree, NamesSortLikeAFileManager) {
  const auto nodes = GitFileTreeNode::build(
      entries({"file10", "File2", "beta/x", "file2", "alpha", "Beta", "Alpha/x", "a1b", "a01c"}));
  Rows names;
  for (const auto& node : nodes) names.push_back(node.name);
  // Folders first; digit runs by value; case only between names that differ in
  // nothing else (lower case first), otherwise ignored.
  EXPECT_EQ(names,
            (Rows{"Alpha", "beta", "a1b", "a01c", "alpha", "Beta", "file2", "File2", "file10"}));
}

TEST(GitFileTree, EqualNamesKeepTheirInputOrder) {
  auto list = entries({"x/same", "y/same", "x/other"});
  list[0].indexStatus = "A";
  const auto nodes = GitFileTreeNode::build(list);
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(nodes[0].children.size(), 2u);
  EXPECT_EQ(nodes[0].children[0].file->path, "x/other");
  EXPECT_EQ(nodes[0].children[1].file, list[0]);
  // Same file name in the root: the input order decides.
  const auto root = GitFileTreeNode::build(entries({"dup", "dup"}));
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].id, root[1].id);
}

TEST(GitFileTree, CollapsedFoldersHideEverythingBelowThem) {
  const auto nodes = GitFileTreeNode::build(entries({"a/b/1", "a/c/2", "z/3", "top"}));
  EXPECT_EQ(rows(nodes, {"dir:a"}),
            (Rows{"0:dir:a:a:2", "0:dir:z:z:1", "1:file:z/3:3:1", "0:file:top:top:1"}));
  EXPECT_EQ(rows(nodes, {"dir:a/b"}),
            (Rows{"0:dir:a:a:2", "1:dir:a/b:b:1", "1:dir:a/c:c:1", "2:file:a/c/2:2:1",
                  "0:dir:z:z:1", "1:file:z/3:3:1", "0:file:top:top:1"}));
  // A file id in the set hides nothing.
  EXPECT_EQ(rows(nodes, {"file:top"}).size(), rows(nodes).size());
}

}  // namespace
}  // namespace hx
