#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {

// systemd-logind, asked on the system bus (sd-bus) one question at a time.
// Every call gives nothing when the bus or the object does not answer.
class LoginManager {
 public:
  // The system bus, or the bus at `address` ("unix:path=...").
  explicit LoginManager(std::string address = {}) : address_(std::move(address)) {}

  // The facts of `user`'s login session: the session logind names as the
  // user's display session, else the user's first session.
  std::optional<LoginSessionFacts> sessionFacts(uid_t user) const;
  // Asks logind to lock that session (its screen locker listens for it).
  bool lockSession(uid_t user) const;
  // Whether `user` has a login session at all.
  bool hasSession(uid_t user) const;
  // The user of the active session of `seat`.
  std::optional<uid_t> activeUser(const std::string& seat = "seat0") const;

 private:
  std::string address_;
};

}  // namespace hx::lockeduse
