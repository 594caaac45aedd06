#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/lockeduse/authorization_installer.h"

namespace hx {

// The PAM service whose stack decides an unlock: the screen locker's own, or
// the greeter's when the greeter unlocks. Only lockers and greeters Halvix
// knows how to hook have one.
struct LoginService {
  std::string name;  // the file in the PAM folder, e.g. "i3lock"
  // The locker's program for a locker, which runs the stack as the user;
  // nothing for a greeter, which runs it as root.
  std::optional<std::filesystem::path> locker;

  // The service of the configured locker or greeter program, from Halvix's
  // table (i3lock; lightdm and light-locker through lightdm's greeter).
  static std::optional<LoginService> forProgram(const std::filesystem::path& program);
};

// Puts the unlock module into the login service's PAM stack without editing
// the stack in place: the previous file is kept verbatim as
// "halvix-original", "halvix-remote" holds the module's rule, and the login
// service's file becomes a wrapper that includes the two, in that order.
// Every write is atomic and read back; every step that could meet another
// program's change checks first and refuses rather than overwrite; the
// previous file stays in the state folder ("authorization-backup") until
// the component is removed. Never touches a shared stack (common-auth).
class PamAuthorizationInstaller : public AuthorizationInstaller {
 public:
  struct Places {
    std::filesystem::path pamFolder;        // /etc/pam.d
    std::filesystem::path installedModule;  // <PAM module folder>/pam_halvix.so
    std::filesystem::path permitSocket;     // the service's socket for the module
    uid_t serverUID = 0;                    // the uid the module requires of it
  };

  // Without a login service every install is refused as unsuitable.
  PamAuthorizationInstaller(std::filesystem::path stateDirectory, uid_t owner, Places places,
                            std::optional<LoginService> loginService);

  bool isInstalled() override;
  void install(const std::filesystem::path& module) override;
  void uninstall() override;

  // The state files, in the state folder.
  static constexpr std::string_view backupFile = "authorization-backup";
  static constexpr std::string_view fallbackFile = "authorization-fallback";
  static constexpr std::string_view installedFile = "authorization-installed";

 protected:
  // Replaces the file at `path` atomically with `text` in `mode`. The one
  // place files are written, so tests can make a chosen write fail.
  virtual void storeFile(const std::filesystem::path& path, const std::string& text, mode_t mode);

 private:
  std::filesystem::path right(std::string_view name) const { return places_.pamFolder / name; }
  std::filesystem::path state(std::string_view name) const { return stateDirectory() / name; }
  std::string readRight(std::string_view name) const;
  std::optional<std::string> tryReadRight(std::string_view name) const;
  void writeRight(std::string_view name, const std::string& text);
  void removeRight(std::string_view name);
  void rollback(const std::string& previous);
  std::string remoteRule() const;
  const std::string& loginName() const;

  Places places_;
  std::optional<LoginService> login_;
};

}  // namespace hx
