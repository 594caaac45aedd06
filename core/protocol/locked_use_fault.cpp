#include "core/protocol/locked_use_fault.h"

#include "core/protocol/computer_wording.h"

namespace hx {
namespace {

const char* describe(LockedUseFault::Kind kind) {
  using Kind = LockedUseFault::Kind;
  switch (kind) {
    case Kind::denied:
      return "Unlock not allowed.";
    case Kind::expired:
      return "Unlock expired. Connect again.";
    case Kind::stale:
      return "Session expired. Connect again.";
    case Kind::busy:
      return "Another unlock is in progress.";
    case Kind::invalidKey:
      return "Invalid key. Register again.";
    case Kind::protectionMissing:
      return "The computer stays locked.";
    case Kind::localUnlockRequired:
      return ComputerWording::unlockFirst.data();
  }
  return "Unlock not allowed.";
}

}  // namespace

LockedUseFault::LockedUseFault(Kind kind) : Error(describe(kind)), kind_(kind) {}

}  // namespace hx
