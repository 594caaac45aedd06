#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

namespace hx::test {

// A real git repository in a fresh private folder, with git kept away from the
// machine's and the user's configuration: HOME is the folder, system config is
// off, names, e-mail and dates are fixed (each commit one minute after the
// last), messages are in the C locale. The repository starts empty on "main".
class GitSandbox {
 public:
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  GitSandbox();

  // The repository's top level.
  const std::filesystem::path& repo() const { return repo_; }
  // The private folder around it, for files outside the repository.
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Runs git with `args` in the repository and gives its output; fails with an
  // exception naming the command and git's message unless it exits with 0.
  std::string git(const std::vector<std::string>& args);
  // Runs git and gives whatever it ended with.
  Outcome run(const std::vector<std::string>& args);

  // Writes a file of the repository (folders made as needed).
  void write(const std::filesystem::path& relative, std::string_view content);
  // Stages everything and commits it; returns the new commit's hash.
  std::string commitAll(const std::string& message);

 private:
  TempFolder folder_;
  std::filesystem::path repo_;
  int commits_ = 0;
};

// The records of git's output: the pieces between `separator` characters (a
// line feed, or NUL for -z listings), without an empty one after a final
// separator.
std::vector<std::string> gitRecords(std::string_view output, char separator);

}  // namespace hx::test
