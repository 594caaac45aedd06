#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/protocol/locked_use_certification.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

// The certification of this computer for remote unlock: one unlock proven
// end to end against the running locked-use service, the configured screen
// locker and the unlock module in its PAM stack, run by root
// (`HalvixLockedUseService --certify`). No fixed list can know a user's
// displays, so the list is made on the machine, from a proof that passed.
//
// The steps, each named when it fails:
//   console  the user at the console (not root);
//   locker   the configured screen locker;
//   service  the service answers on its host and guard sockets;
//   lock     the session locked through logind, unless the locker already
//            runs, and the locker seen running for that user;
//   display  the locker's X display: its profile, and Return for it;
//   arm      a key of the certification registered and approved, an unlock
//            challenged, proven and armed as the host and guard do it;
//   unlock   the locker's stack takes the permit and the locker ends;
//   relock   locked again when it was locked before;
//   list     this computer's entry added to the system-wide list.
// Remote unlock is switched on for the proof when it was off, and off again
// afterwards; the certification's key is always revoked. Only when every
// step passed is the list written (atomically, 0644), and an entry equal in
// build, display profile and version is never added twice.
class MachineCertification {
 public:
  struct Parts {
    // The service's sockets (LockedUseService's names).
    std::filesystem::path socketFolder;
    // The system-wide compatibility list.
    std::filesystem::path list;
    // The user at the console; logind's active user of seat0 when absent.
    std::optional<uid_t> consoleUser;
    // logind's bus; empty for the system bus.
    std::string busAddress;
    // The configured screen locker, when there is one.
    std::optional<lockeduse::ScreenLocker> locker;
    // How long the locker may take to start, to take the permit and end.
    Seconds patience = Seconds(30);
  };

  // A step that did not pass: which one, and why.
  class StepFailed : public Error {
   public:
    StepFailed(std::string step, const std::string& why) : Error(step + ": " + why), step_(std::move(step)) {}
    const std::string& step() const { return step_; }

   private:
    std::string step_;
  };

  // What a passing proof did to the list.
  struct Outcome {
    LockedUseCertification entry;
    // False when an equal entry was there already.
    bool added = false;
  };

  // Runs the proof on `loop`; throws StepFailed.
  static Task<Outcome> run(EventLoop& loop, Parts parts);
};

}  // namespace hx
