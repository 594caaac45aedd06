#pragma once

// Where a Halvix program keeps its files, under its app folder's name
// ("org.halvix.app" for the host):
//  - data: $XDG_DATA_HOME/<app> (~/.local/share/<app> when unset), private
//    (0700);
//  - runtime: $XDG_RUNTIME_DIR/<app>, private (0700), for sockets and
//    short-lived files. Without $XDG_RUNTIME_DIR (a session without
//    systemd-logind), $XDG_CACHE_HOME/<app>/run (~/.cache/<app>/run) takes its
//    place: a private folder in the user's home, never a predictable name in
//    the shared /tmp;
//  - downloads: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else
//    ~/Downloads. Not created here, and not private;
//  - documents: XDG_DOCUMENTS_DIR from the same file, else ~/Documents. Not
//    created here, and not private;
//  - config: the user's configuration folder itself, $XDG_CONFIG_HOME
//    (~/.config when unset), shared with every other program: the host only
//    puts files where the desktop looks for them (autostart/). Not created
//    here.
// Tests build a Folders of their own with temporary paths.

#include <filesystem>
#include <map>
#include <string>

#include "core/base/error.h"

namespace hx {

class FolderError : public Error {
 public:
  using Error::Error;
};

struct Folders {
  static constexpr const char* kAppFolderName = "org.halvix.app";

  std::filesystem::path data;
  std::filesystem::path runtime;
  std::filesystem::path downloads;
  std::filesystem::path documents;
  std::filesystem::path config;

  // Resolves the folders of the app folder `appFolderName` from
  // `environment` (HOME, XDG_*). The user-dirs file is read from the file
  // system.
  static Folders fromEnvironment(const std::map<std::string, std::string>& environment,
                                 const std::string& appFolderName = kAppFolderName);
  // The same for this process's environment; HOME falls back to the
  // password database.
  static Folders forCurrentUser(const std::string& appFolderName = kAppFolderName);

  // Creates data and runtime as private folders (see ensurePrivateFolder).
  void createPrivateFolders() const;

  friend bool operator==(const Folders&, const Folders&) = default;
};

// A program installed with the host: <folder of this executable>/../libexec/
// halvix/<name>, normalised; empty when this executable cannot be found.
std::filesystem::path installedProgramPath(const std::string& name);

// Makes `path` (and missing parents, 0700) exist as a folder owned by this
// user with mode 0700, tightening a wider mode. Throws FolderError when the
// path is not a folder, is a symbolic link or belongs to someone else.
void ensurePrivateFolder(const std::filesystem::path& path);

}  // namespace hx
