#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace hx::test {

std::filesystem::path sourceRoot() { return HX_SOURCE_ROOT; }

std::filesystem::path binaryDir() { return HX_BINARY_DIR; }

std::filesystem::path testData() { return sourceRoot() / "tests" / "data"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string runCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int raw = pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::optional<std::string> unreachableByOtherUsers(const std::filesystem::path& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) return absolute.string() + " does not exist";
  if ((info.st_mode & S_IROTH) == 0) return absolute.string() + " cannot be read by other users";
  for (auto folder = absolute.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      return folder.string() + " cannot be searched by other users (the build lies in a private folder)";
    }
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace hx::test
