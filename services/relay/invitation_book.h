#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/time.h"

namespace hx::relay {

// The open invitations, one per host, each until it is used or expires, and
// the short codes of those whose link the relay may hand out. Memory only: a
// host invites again whenever it connects.
class InvitationBook {
 public:
  static constexpr Seconds kLifetime{600};

  struct Invitation {
    std::string hostID;
    std::optional<std::string> code;
    std::optional<std::string> link;  // present exactly when `code` is
    MonotonicTime expires;
  };

  // Replaces the host's invitation. With a link, the invitation gets a code
  // from the system's secure random source that no other live invitation
  // has; returns it.
  std::optional<std::string> open(const std::string& hostID, const std::string& enrolmentToken,
                                  std::optional<std::string> link, MonotonicTime now);
  // Whether another host's invitation holds this token (open() then
  // registers nothing).
  bool heldByAnother(std::string_view enrolmentToken, std::string_view hostID) const;
  // Whether `enrolmentToken` is the live invitation of `hostID`.
  bool admits(std::string_view enrolmentToken, std::string_view hostID, MonotonicTime now) const;
  // Ends the invitation of that token: it admits one device.
  void use(std::string_view enrolmentToken);
  // The link behind a live code.
  std::optional<std::string> linkFor(std::string_view code, MonotonicTime now) const;
  void forgetHost(std::string_view hostID);
  // Drops expired invitations.
  void prune(MonotonicTime now);

  std::size_t size() const { return byToken_.size(); }

 private:
  std::string freshCode() const;
  void erase(std::unordered_map<std::string, Invitation>::iterator at);

  std::unordered_map<std::string, Invitation> byToken_;
  std::unordered_map<std::string, std::string> tokenOfHost_;
  std::unordered_map<std::string, std::string> tokenOfCode_;
};

}  // namespace hx::relay
