#include "platform/runtime/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/runtime/unique_fd.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

std::string lookup(const std::map<std::string, std::string>& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() ? std::string() : it->second;
}

// XDG base directories must be absolute; a relative value is ignored, as the
// base-directory rules say.
fs::path xdgOr(const std::map<std::string, std::string>& environment, const std::string& name,
               const fs::path& fallback) {
  const fs::path value = lookup(environment, name);
  return value.is_absolute() ? value : fallback;
}

// Reads <key>="..." (XDG_DOWNLOAD_DIR, XDG_DOCUMENTS_DIR) from
// user-dirs.dirs: a quoted value that is either absolute or starts with
// $HOME; backslash escapes the next character.
std::optional<fs::path> userDirFrom(const fs::path& file, const fs::path& home, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  const std::string prefix = key + "=\"";
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + prefix.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      const std::string rest = value.substr(value.size() > 5 ? 6 : 5);
      found = rest.empty() ? home : home / rest;
    } else if (fs::path(value).is_absolute()) {
      found = fs::path(value);
    }
  }
  return found;
}

std::string homeFromPasswordDatabase() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
}

[[noreturn]] void refuse(const fs::path& path, const std::string& reason) {
  throw FolderError("Couldn't prepare the private folder " + path.string() + ": " + reason + ".");
}

}  // namespace

Folders Folders::fromEnvironment(const std::map<std::string, std::string>& environment,
                                 const std::string& appFolderName) {
  const fs::path home = lookup(environment, "HOME");
  if (!home.is_absolute()) throw FolderError("The home folder is unknown: HOME is not an absolute path.");
  Folders folders;
  folders.data = xdgOr(environment, "XDG_DATA_HOME", home / ".local/share") / appFolderName;
  const fs::path runtimeBase = lookup(environment, "XDG_RUNTIME_DIR");
  folders.runtime = runtimeBase.is_absolute()
                        ? runtimeBase / appFolderName
                        : xdgOr(environment, "XDG_CACHE_HOME", home / ".cache") / appFolderName / "run";
  const fs::path config = xdgOr(environment, "XDG_CONFIG_HOME", home / ".config");
  folders.downloads = userDirFrom(config / "user-dirs.dirs", home, "XDG_DOWNLOAD_DIR").value_or(home / "Downloads");
  folders.documents = userDirFrom(config / "user-dirs.dirs", home, "XDG_DOCUMENTS_DIR").value_or(home / "Documents");
  folders.config = config;
  return folders;
}

Folders Folders::forCurrentUser(const std::string& appFolderName) {
  std::map<std::string, std::string> environment;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  if (!fs::path(lookup(environment, "HOME")).is_absolute()) environment["HOME"] = homeFromPasswordDatabase();
  return fromEnvironment(environment, appFolderName);
}

void Folders::createPrivateFolders() const {
  ensurePrivateFolder(data);
  ensurePrivateFolder(runtime);
}

fs::path installedProgramPath(const std::string& name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / ".." / "libexec" / "halvix" / name).lexically_normal();
}

void ensurePrivateFolder(const fs::path& path) {
  // Missing parents are made private too (the base-directory rules ask 0700
  // for the XDG folders themselves); existing ones are left as they are.
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) refuse(path, std::strerror(errno));
  }
  // Checked through a descriptor of the folder itself, so a name swapped for
  // a link in between changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) refuse(path, errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) refuse(path, std::strerror(errno));
  if (st.st_uid != ::geteuid()) refuse(path, "it belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) refuse(path, std::strerror(errno));
}

}  // namespace hx
