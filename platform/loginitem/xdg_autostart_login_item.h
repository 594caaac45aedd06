#pragma once

#include <filesystem>
#include <string>

#include "platform/loginitem/login_item.h"

namespace hx {

// The login item as an XDG autostart entry, "<config>/autostart/
// org.halvix.app.host.desktop", read by the desktop session when the user
// logs in. Not a systemd user unit: the host needs the graphical session's
// DISPLAY, which only programs the session itself starts are sure to get.
// The entry names its program twice: Exec starts it, TryExec makes the
// desktop skip the entry once that program is gone (a package removed, a
// build folder deleted).
class XdgAutostartLoginItem final : public LoginItem {
 public:
  static constexpr const char* kFileName = "org.halvix.app.host.desktop";

  // `config` is the user's configuration folder ($XDG_CONFIG_HOME);
  // `executable` the program the entry starts, with no arguments.
  XdgAutostartLoginItem(std::filesystem::path config, std::filesystem::path executable);

  // The path of the running program (/proc/self/exe).
  static std::filesystem::path currentExecutable();

  // The entry's Exec value for `executable`: the path quoted as one argument
  // by the desktop-entry rules (\, ", ` and $ escaped inside the quotes, % as
  // %%), then escaped as a key-file string; a path holding % is started by
  // /bin/sh as its $0. Throws LoginItemError for a path that is not UTF-8
  // text, which an entry cannot hold.
  static std::string execValue(const std::filesystem::path& executable);

  const std::filesystem::path& file() const { return file_; }

  LoginItemStatus status() const override;
  void registerItem() override;
  void unregisterItem() override;
  // The entry's TryExec; for an entry without one (written before it had
  // one), the program its Exec starts.
  std::filesystem::path program() const override;
  bool followMovedProgram() override;

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

}  // namespace hx
