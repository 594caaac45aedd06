#include "services/lockeduse/pam_authorization_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/base/posix_file.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_fault.h"
#include "platform/runtime/log.h"
#include "services/lockeduse/pam_stack_rules.h"

namespace hx {
namespace {

const Logger installerLog("lockeduse.installer");

constexpr mode_t stackMode = 0644;
constexpr mode_t stateMode = 0600;

ConnectionFault unavailable(std::string_view text) { return ConnectionFault::unavailable(std::string(text)); }

bool entryExists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A state file's text, or nothing when it is missing or unreadable.
std::optional<std::string> readState(const std::filesystem::path& path) { return readWholeFile(path); }

std::string readStateOrThrow(const std::filesystem::path& path) {
  if (auto text = readWholeFile(path)) return *text;
  throw FileError("cannot read", path, errno != 0 ? errno : EIO);
}

// Removes `path`; false when it could not (a missing file counts as gone).
bool removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

void removeFileOrThrow(const std::filesystem::path& path) {
  if (!removeFile(path)) throw FileError("cannot remove", path, errno);
}

// The module line's arguments are split at blanks by PAM.
bool fitsOnModuleLine(const std::string& text) {
  return !text.empty() && text.find_first_of(" \t\n\r[]") == std::string::npos;
}

}  // namespace

std::optional<LoginService> LoginService::forProgram(const std::filesystem::path& program) {
  // The locker or greeter program's name, and the PAM service it
  // authenticates with. A greeter runs its stack as root.
  static const std::map<std::string, std::pair<std::string, bool>> known = {
      {"i3lock", {"i3lock", true}},
      {"lightdm", {"lightdm", false}},
      {"light-locker", {"lightdm", false}},
  };
  const auto entry = known.find(program.filename().string());
  if (entry == known.end()) return std::nullopt;
  const auto& [service, isLocker] = entry->second;
  return LoginService{service, isLocker ? std::optional(program) : std::nullopt};
}

PamAuthorizationInstaller::PamAuthorizationInstaller(std::filesystem::path stateDirectory, uid_t owner, Places places,
                                                     std::optional<LoginService> loginService)
    : AuthorizationInstaller(std::move(stateDirectory), owner),
      places_(std::move(places)),
      login_(std::move(loginService)) {}

void PamAuthorizationInstaller::storeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  replaceFile(path, bytesOf(text), mode);
}

const std::string& PamAuthorizationInstaller::loginName() const {
  if (!login_) throw unavailable(PamStackRules::unsuitableText);
  return login_->name;
}

std::optional<std::string> PamAuthorizationInstaller::tryReadRight(std::string_view name) const {
  struct stat st{};
  if (::lstat(right(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readWholeFile(right(name));
}

std::string PamAuthorizationInstaller::readRight(std::string_view name) const {
  if (auto text = tryReadRight(name)) return *text;
  throw ConnectionFault::unavailable("Can't read the system's authentication rules: " +
                                     std::string(name));
}

void PamAuthorizationInstaller::writeRight(std::string_view name, const std::string& text) {
  try {
    storeFile(right(name), text, stackMode);
  } catch (const FileError& error) {
    installerLog.error("cannot write the PAM file " + right(name).string() + ": " + error.what());
    throw unavailable("Writing or checking the system's authentication rules failed.");
  }
  if (readRight(name) != text)
    throw unavailable("The authentication rules read back differ from what was written.");
}

void PamAuthorizationInstaller::removeRight(std::string_view name) {
  if (!removeFile(right(name)) || entryExists(right(name))) throw LockedUseFault::denied();
}

std::string PamAuthorizationInstaller::remoteRule() const {
  std::string arguments = "service=" + login_->name + " socket=" + places_.permitSocket.string() +
                          " server_uid=" + std::to_string(places_.serverUID);
  if (login_->locker) arguments += " locker=" + login_->locker->string();
  return PamStackRules::remoteRule(places_.installedModule.string(), arguments);
}

bool PamAuthorizationInstaller::isInstalled() {
  if (!login_) return false;
  const auto current = tryReadRight(login_->name);
  const auto installed = readState(state(installedFile));
  return current && installed && *current == *installed && entryExists(places_.installedModule);
}

void PamAuthorizationInstaller::install(const std::filesystem::path& module) {
  if (isInstalled()) return;
  if (entryExists(state(backupFile)))
    throw unavailable(
        "An unfinished installation was found. Remove the lock components and restore the "
        "authentication rules first.");
  const std::string previous = readRight(loginName());
  PamStackRules::validateOriginal(previous);
  // A name of ours on a stack file or an argument PAM would split refuses
  // before anything is written.
  if (login_->name == PamStackRules::remote || login_->name == PamStackRules::fallback ||
      !fitsOnModuleLine(places_.installedModule.string()) || !fitsOnModuleLine(places_.permitSocket.string()) ||
      (login_->locker && !fitsOnModuleLine(login_->locker->string()))) {
    throw unavailable(PamStackRules::unsuitableText);
  }
  if (entryExists(right(PamStackRules::remote)) || entryExists(right(PamStackRules::fallback)) ||
      entryExists(places_.installedModule)) {
    throw unavailable(
        "An authentication component of the same name exists. Finish the restore first.");
  }
  ensureStateDirectory();
  storeFile(state(backupFile), previous, stateMode);

  try {
    const auto moduleBytes = readWholeFile(module);
    if (!moduleBytes) throw FileError("cannot read", module, errno != 0 ? errno : EIO);
    storeFile(places_.installedModule, *moduleBytes, 0644);
    writeRight(PamStackRules::fallback, previous);
    storeFile(state(fallbackFile), previous, stateMode);
    writeRight(PamStackRules::remote, remoteRule());
    if (readRight(login_->name) != previous)
      throw unavailable(
          "The system's authentication policy changed during installation; nothing more was "
          "changed.");
    writeRight(login_->name, PamStackRules::wrapper());
    storeFile(state(installedFile), readRight(login_->name), stateMode);
  } catch (...) {
    rollback(previous);
    throw;
  }
  installerLog.info("remote unlock added to the PAM stack of " + login_->name);
}

void PamAuthorizationInstaller::rollback(const std::string& previous) {
  // Only a stack that is still exactly what the installation wrote is put
  // back; our files go only once the stack no longer leads to them.
  const auto current = tryReadRight(login_->name);
  const auto installed = readState(state(installedFile));
  if (current && installed && *current == *installed) {
    try {
      writeRight(login_->name, previous);
    } catch (const std::exception& error) {
      installerLog.error(std::string("cannot put back the PAM stack of ") + login_->name + ": " + error.what());
    }
  }
  const auto now = tryReadRight(login_->name);
  if (now && !PamStackRules::containsOwnRule(*now)) {
    removeFile(right(PamStackRules::remote));
    removeFile(right(PamStackRules::fallback));
    removeFile(places_.installedModule);
    removeFile(state(backupFile));
    removeFile(state(installedFile));
    removeFile(state(fallbackFile));
  }
}

void PamAuthorizationInstaller::uninstall() {
  if (!entryExists(state(backupFile))) {
    if (isInstalled())
      throw unavailable("The backup of the authentication rules is missing; restore them by hand.");
    return;
  }
  const std::string backup = readStateOrThrow(state(backupFile));
  const std::string current = readRight(loginName());
  auto installed = readState(state(installedFile));
  // An installation that failed after it wrote the wrapper but before it
  // recorded it: the wrapper is ours all the same, so it is put back.
  if (!installed && current == PamStackRules::wrapper()) installed = current;

  if (installed && current == *installed) {
    const std::string saved = readRight(PamStackRules::fallback);
    if (saved != readStateOrThrow(state(fallbackFile))) {
      throw unavailable(
          "Another management program changed the original authentication policy; merge it by "
          "hand. The components stay.");
    }
    writeRight(login_->name, backup);
  } else if (current != backup) {
    throw unavailable(
        "The system's authentication rules changed; another program's settings are not "
        "overwritten. The components stay for the repair.");
  }

  removeRight(PamStackRules::remote);
  removeRight(PamStackRules::fallback);
  if (entryExists(places_.installedModule)) removeFileOrThrow(places_.installedModule);
  removeFileOrThrow(state(backupFile));
  removeFile(state(installedFile));
  removeFile(state(fallbackFile));
  installerLog.info("remote unlock removed from the PAM stack of " + login_->name);
}

}  // namespace hx
