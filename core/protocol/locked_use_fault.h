#pragma once

#include <string>

#include "core/base/error.h"

namespace hx {

// The error of remote unlock. what() is the text the user sees.
class LockedUseFault : public Error {
 public:
  enum class Kind {
    denied,
    expired,
    stale,
    busy,
    invalidKey,
    protectionMissing,
    localUnlockRequired,
  };

  explicit LockedUseFault(Kind kind);

  static LockedUseFault denied() { return LockedUseFault(Kind::denied); }
  static LockedUseFault expired() { return LockedUseFault(Kind::expired); }
  static LockedUseFault stale() { return LockedUseFault(Kind::stale); }
  static LockedUseFault busy() { return LockedUseFault(Kind::busy); }
  static LockedUseFault invalidKey() { return LockedUseFault(Kind::invalidKey); }
  static LockedUseFault protectionMissing() { return LockedUseFault(Kind::protectionMissing); }
  static LockedUseFault localUnlockRequired() { return LockedUseFault(Kind::localUnlockRequired); }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

  friend bool operator==(const LockedUseFault& a, const LockedUseFault& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace hx
