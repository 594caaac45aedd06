#pragma once

// Where the host and the shim meet: the shared app-server's socket, metadata,
// lock and log files in the user's Codex home, the Codex desktop app's own
// control socket, and the place the host installs the shim. Also the few file
// operations both sides do on them, with the same modes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "host/codex/shared/codex_shared_server_metadata.h"

namespace hx {

using CodexEnvironment = std::map<std::string, std::string>;

// This process's environment as a map.
CodexEnvironment codexProcessEnvironment();

// A folder that must stay private was refused: someone else owns it or others
// may write into it.
class UnsafeFolderError : public Error {
 public:
  explicit UnsafeFolderError(const std::filesystem::path& folder);
};

namespace CodexSharedServerPaths {

inline constexpr const char* socketFileName = "halvix-shared-app-server.sock";
inline constexpr const char* metadataFileName = "halvix-shared-app-server.json";
inline constexpr const char* lockFileName = "halvix-shared-app-server.lock";
inline constexpr const char* logFileName = "halvix-shared-app-server.log";
inline constexpr const char* shimFileName = "halvix-codex-shim";

// CODEX_HOME when set (trimmed), else ~/.codex.
std::filesystem::path codexHome(const CodexEnvironment& environment);
// This process's Codex home as the state catalog and new worktrees take it:
// CODEX_HOME when set and not empty, as it is (not trimmed nor made absolute,
// unlike the rule above); else ~/.codex.
std::filesystem::path processCodexHome();
// HALVIX_SHARED_CODEX_SOCK when set (trimmed), else in the Codex home.
std::filesystem::path socketURL(const CodexEnvironment& environment);
// Beside an overriding socket, its name with ".json", ".lock" or ".log"
// appended; else the fixed names in the Codex home.
std::filesystem::path metadataURL(const CodexEnvironment& environment);
std::filesystem::path lockURL(const CodexEnvironment& environment);
std::filesystem::path logURL(const CodexEnvironment& environment);
std::filesystem::path desktopControlSocketURL(const CodexEnvironment& environment);
// <data folder>/bin/halvix-codex-shim, the data folder being
// $XDG_DATA_HOME/org.halvix.app (~/.local/share/org.halvix.app when unset).
std::filesystem::path installedShimURL();
// The user's home folder: $HOME, else the password database's.
std::filesystem::path userHomeFolder();

// Makes the folder exist for private files. A folder created here (with its
// missing parents) gets mode 0700. One that already exists is used as it is
// when this user owns it and nobody else may write into it; otherwise it is
// refused with UnsafeFolderError: its mode is never changed, as it may be a
// folder others rely on (an overriding socket in /tmp names /tmp itself).
// Throws std::filesystem::filesystem_error for the file system's failures.
void createPrivateDirectory(const std::filesystem::path& folder);
// Mode 0600, on the file itself and never through a symbolic link; the
// result is not checked (a missing file is no error).
void restrictToOwner(const std::filesystem::path& file);

// Nothing when the file is missing, unreadable, not a regular file (a link is
// not followed) or not a valid record.
std::optional<CodexSharedServerMetadata> readMetadata(const CodexEnvironment& environment);
// Replaces the file in one step: the record goes to a new 0600 file in the
// same folder, which is then renamed over the old one. Throws on failure,
// leaving the old file as it was.
void writeMetadata(const CodexSharedServerMetadata& metadata, const CodexEnvironment& environment);

// Signal 0 reaches it (or it exists under another user). Below 2: never.
bool isProcessAlive(pid_t pid);

}  // namespace CodexSharedServerPaths

}  // namespace hx
