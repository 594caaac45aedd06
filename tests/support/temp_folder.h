#pragma once

#include <filesystem>

namespace hx::test {

// A new private folder for one test (under $TMPDIR, else /tmp), removed with
// everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  // One inside `base` instead (made when missing, mode 0755): for programs
  // that trust only files no other user can change, which a folder in the
  // shared temporary one never is. Tests pass the build folder.
  explicit TempFolder(const std::filesystem::path& base);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace hx::test
