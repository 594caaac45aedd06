#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hx::test {

std::filesystem::path sourceRoot() { return HX_SOURCE_ROOT; }

std::filesystem::path binaryDir() { return HX_BINARY_DIR; }

std::filesystem::path sharedTestData() {
  if (const char* dir = std::getenv("HX_SHARED_TESTDATA")) return dir;
  // A worktree sits deeper than the main checkout; the data is beside one of
  // the ancestors.
  for (auto dir = sourceRoot().parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "shared" / "testdata"))
      return dir / "shared" / "testdata";
    if (dir == dir.parent_path()) break;
  }
  return sourceRoot().parent_path() / "shared" / "testdata";
}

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

}  // namespace hx::test
