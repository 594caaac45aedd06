#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard/pasteboard.h"

namespace hx::test {

// A clipboard in memory. Tests copy into it as another application would
// (copyText, copyFiles), make it refuse writes, and read what the code under
// test wrote.
class FakePasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() const override { return changeCount_; }

  Task<std::vector<std::filesystem::path>> readFileURLs() override { co_return files_; }
  Task<std::optional<std::string>> readText() override { co_return text_; }

  bool writeText(const std::string& text) override {
    ++writes;
    if (refuseWrites) return false;
    copyText(text);
    return true;
  }
  bool writeFileURLs(const std::vector<std::filesystem::path>& files) override {
    ++writes;
    if (refuseWrites) return false;
    copyFiles(files);
    return true;
  }

  // Another application copies.
  void copyText(std::optional<std::string> text) {
    text_ = std::move(text);
    files_.clear();
    ++changeCount_;
  }
  void copyFiles(std::vector<std::filesystem::path> files, std::optional<std::string> text = std::nullopt) {
    files_ = std::move(files);
    text_ = std::move(text);
    ++changeCount_;
  }

  const std::optional<std::string>& text() const { return text_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }

  // Every write asks; with refuseWrites the fake says no and keeps its contents.
  bool refuseWrites = false;
  int writes = 0;

 private:
  std::optional<std::string> text_;
  std::vector<std::filesystem::path> files_;
  std::int64_t changeCount_ = 0;
};

}  // namespace hx::test
