#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace hx {

// Puts the unlock PAM module into the screen locker's or greeter's stack and
// takes it out again, as root, inside the locked-use service, and keeps the
// service's state folder. Called only on the service's loop. The PAM
// installer implements it; tests use fakes.
class AuthorizationInstaller {
 public:
  // What a state folder that is not root's alone gives.
  static constexpr std::string_view invalidStateDirectoryText =
      "The lock service's storage folder has the wrong owner or permissions.";

  // `stateDirectory` and the folder above it must belong to `owner` (root in
  // an installation; the service's own user in test mode).
  explicit AuthorizationInstaller(std::filesystem::path stateDirectory, uid_t owner = 0);
  virtual ~AuthorizationInstaller() = default;
  AuthorizationInstaller(const AuthorizationInstaller&) = delete;
  AuthorizationInstaller& operator=(const AuthorizationInstaller&) = delete;

  // The installation is complete and still in force.
  virtual bool isInstalled() = 0;
  // Installs the module at `module` (already checked by the caller);
  // nothing when installed. Throws with the installer's texts.
  virtual void install(const std::filesystem::path& module) = 0;
  // Restores the stack as it was and removes what was installed. Throws.
  virtual void uninstall() = 0;

  // Creates the folder above the state folder, then the state folder, each
  // with mode 0700 when missing, and accepts each only as a folder (not a
  // link) of the owner that neither group nor others may write. Throws
  // FileError when one cannot be made, else
  // ConnectionFault::unavailable(invalidStateDirectoryText).
  void ensureStateDirectory() const;

  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  uid_t owner() const { return owner_; }

 private:
  std::filesystem::path stateDirectory_;
  uid_t owner_;
};

}  // namespace hx
