#include "host/codex/shared/codex_shared_server_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

extern char** environ;

namespace hx {

namespace fs = std::filesystem;

CodexEnvironment codexProcessEnvironment() {
  CodexEnvironment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

UnsafeFolderError::UnsafeFolderError(const fs::path& folder)
    : Error("The shared folder is unsafe (not owned by this user, or writable by others): " +
            folder.string()) {}

namespace CodexSharedServerPaths {
namespace {

std::optional<std::string> setting(const CodexEnvironment& environment, const char* name) {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

fs::path besideOverride(const CodexEnvironment& environment, const char* suffix, const char* defaultName) {
  if (setting(environment, "HALVIX_SHARED_CODEX_SOCK")) {
    const fs::path socket = socketURL(environment);
    return socket.parent_path() / (socket.filename().string() + suffix);
  }
  return codexHome(environment) / defaultName;
}

[[noreturn]] void failWith(int error, const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

fs::path userHomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

fs::path codexHome(const CodexEnvironment& environment) {
  if (const auto home = setting(environment, "CODEX_HOME")) return fs::absolute(*home);
  return userHomeFolder() / ".codex";
}

fs::path processCodexHome() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') return home;
  return userHomeFolder() / ".codex";
}

fs::path socketURL(const CodexEnvironment& environment) {
  if (const auto socket = setting(environment, "HALVIX_SHARED_CODEX_SOCK")) return fs::absolute(*socket);
  return codexHome(environment) / socketFileName;
}

fs::path metadataURL(const CodexEnvironment& environment) {
  return besideOverride(environment, ".json", metadataFileName);
}

fs::path lockURL(const CodexEnvironment& environment) { return besideOverride(environment, ".lock", lockFileName); }

fs::path logURL(const CodexEnvironment& environment) { return besideOverride(environment, ".log", logFileName); }

fs::path desktopControlSocketURL(const CodexEnvironment& environment) {
  return codexHome(environment) / "app-server-control" / "app-server-control.sock";
}

fs::path installedShimURL() {
  fs::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    dataHome = userHomeFolder() / ".local" / "share";
  }
  return dataHome / "org.halvix.app" / "bin" / shimFileName;
}

void createPrivateDirectory(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) failWith(ENOTDIR, "createPrivateDirectory", folder);
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw UnsafeFolderError(folder);
    return;
  }
  if (errno != ENOENT) failWith(errno, "createPrivateDirectory", folder);

  // Create the missing folders from the outermost in; only these get their
  // mode set.
  std::vector<fs::path> missing;
  for (fs::path path = fs::absolute(folder); !path.empty(); path = path.parent_path()) {
    if (::stat(path.c_str(), &info) == 0) break;
    missing.push_back(path);
    if (path == path.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: left as it is
      failWith(errno, "createPrivateDirectory", *it);
    }
    ::chmod(it->c_str(), 0700);
  }
  if (::stat(folder.c_str(), &info) != 0) failWith(errno, "createPrivateDirectory", folder);
  if (!S_ISDIR(info.st_mode)) failWith(ENOTDIR, "createPrivateDirectory", folder);
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw UnsafeFolderError(folder);
}

void restrictToOwner(const fs::path& file) { ::fchmodat(AT_FDCWD, file.c_str(), 0600, AT_SYMLINK_NOFOLLOW); }

std::optional<CodexSharedServerMetadata> readMetadata(const CodexEnvironment& environment) {
  // The record is a few hundred bytes; anything far larger is not one.
  constexpr off_t kLimit = 1 << 20;
  const fs::path path = metadataURL(environment);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLimit) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kLimit)) break;
    }
  }
  ::close(fd);
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  try {
    return CodexSharedServerMetadata::fromJson(json);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

void writeMetadata(const CodexSharedServerMetadata& metadata, const CodexEnvironment& environment) {
  const fs::path path = metadataURL(environment);
  createPrivateDirectory(path.parent_path());
  const std::string text = dumpJson(metadata.toJson());

  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) failWith(errno, "writeMetadata", path);
  const fs::path temporary = pattern;
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    failWith(error, "writeMetadata", path);
  }
  restrictToOwner(path);
}

bool isProcessAlive(pid_t pid) {
  if (pid < 2) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace CodexSharedServerPaths

}  // namespace hx
