#include "core/git/git_file_tree_node.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

#include "core/git/git_text.h"
#include "core/git/name_order.h"

namespace hx {
namespace {

// A folder while the tree is being built. Child folders keep the order they
// were first met in, so names that compare equal stay in input order.
struct TrieFolder {
  std::string name;
  std::string fullPath;
  std::vector<std::unique_ptr<TrieFolder>> folders;
  std::map<std::string, TrieFolder*, std::less<>> folderByName;
  std::vector<const GitFileStatusEntry*> files;

  TrieFolder& child(std::string_view component) {
    if (const auto it = folderByName.find(component); it != folderByName.end()) return *it->second;
    auto folder = std::make_unique<TrieFolder>();
    folder->name = std::string(component);
    folder->fullPath = fullPath.empty() ? folder->name : fullPath + "/" + folder->name;
    TrieFolder& made = *folders.emplace_back(std::move(folder));
    folderByName.emplace(made.name, &made);
    return made;
  }
};

std::vector<GitFileTreeNode> makeNodes(const TrieFolder& folder, std::int64_t depth) {
  std::vector<const TrieFolder*> folders;
  for (const auto& child : folder.folders) folders.push_back(child.get());
  std::stable_sort(folders.begin(), folders.end(), [](const TrieFolder* a, const TrieFolder* b) {
    return detail::namesInOrder(a->name, b->name);
  });

  std::vector<GitFileTreeNode> nodes;
  nodes.reserve(folders.size() + folder.files.size());
  for (const TrieFolder* child : folders) {
    std::string name = child->name;
    while (child->files.empty() && child->folders.size() == 1) {
      child = child->folders.front().get();
      name += "/" + child->name;
    }
    GitFileTreeNode node{
        .id = "dir:" + child->fullPath,
        .name = std::move(name),
        .fullPath = child->fullPath,
        .depth = depth,
        .children = makeNodes(*child, depth + 1),
    };
    for (const GitFileTreeNode& grandchild : node.children) {
      node.totalFileCount += grandchild.isFolder() ? grandchild.totalFileCount : 1;
    }
    nodes.push_back(std::move(node));
  }

  struct NamedFile {
    std::string name;
    const GitFileStatusEntry* entry;
  };
  std::vector<NamedFile> files;
  files.reserve(folder.files.size());
  for (const GitFileStatusEntry* entry : folder.files) files.push_back({entry->fileName(), entry});
  std::stable_sort(files.begin(), files.end(), [](const NamedFile& a, const NamedFile& b) {
    return detail::namesInOrder(a.name, b.name);
  });
  for (NamedFile& file : files) {
    nodes.push_back(GitFileTreeNode{
        .id = "file:" + file.entry->path,
        .name = std::move(file.name),
        .fullPath = file.entry->path,
        .depth = depth,
        .file = *file.entry,
        .totalFileCount = 1,
    });
  }
  return nodes;
}

void appendVisible(const std::vector<GitFileTreeNode>& nodes,
                   const std::set<std::string>& collapsed,
                   std::vector<const GitFileTreeNode*>& out) {
  for (const GitFileTreeNode& node : nodes) {
    out.push_back(&node);
    if (node.isFolder() && (collapsed.empty() || !collapsed.contains(node.id))) {
      appendVisible(node.children, collapsed, out);
    }
  }
}

}  // namespace

std::vector<GitFileTreeNode> GitFileTreeNode::build(
    const std::vector<GitFileStatusEntry>& entries) {
  TrieFolder root;
  for (const GitFileStatusEntry& entry : entries) {
    const auto pieces = detail::piecesBetween(entry.path, '/');
    TrieFolder* folder = &root;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) folder = &folder->child(pieces[i]);
    folder->files.push_back(&entry);
  }
  return makeNodes(root, 0);
}

std::vector<const GitFileTreeNode*> GitFileTreeNode::visibleNodes(
    const std::vector<GitFileTreeNode>& nodes, const std::set<std::string>& collapsed) {
  std::vector<const GitFileTreeNode*> out;
  appendVisible(nodes, collapsed, out);
  return out;
}

}  // namespace hx
