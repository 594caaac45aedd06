#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hx::pam {

// The arguments of the module's line in a PAM stack, which only root can
// write. The module answers only for the one PAM service it was installed
// into, asks only a server of the given uid, and, for a caller that is not
// root, only from one of the listed screen lockers.
struct ModuleOptions {
  std::string service;
  std::string socket;
  uid_t serverUID = 0;
  std::vector<std::string> lockers;

  // The options of `arguments` ("service=i3lock", "socket=/run/...",
  // "server_uid=0", "locker=/usr/bin/i3lock", the last one repeatable).
  // Nothing for an unknown or malformed argument or a missing service: a
  // line the module does not understand grants nothing.
  static std::optional<ModuleOptions> parse(const std::vector<std::string>& arguments);
};

}  // namespace hx::pam
