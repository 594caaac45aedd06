#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/computer_wording.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/privacy_guard_report.h"
#include "core/protocol/unlock_binding.h"
#include "core/trust/locked_use_lifecycle.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/privacy_guard_channel.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

// The host's half of one remote unlock after the device's proof: it starts
// the privacy guard with its configuration, reads its reports, arms the
// service's one-shot permit once the guard is ready, ticks every second to
// keep guard and service alive and to watch each deadline, notices the
// completed unlock, and brings every ending back to a locked screen. The
// controller owns the unlock's state and gives it through PrivacyGuardSession::Controller.
// Lives on the loop.
class PrivacyGuardSession {
 public:
  static constexpr Seconds tickInterval = Seconds(1);
  static constexpr Seconds guardStallLimit = Seconds(5);
  static constexpr std::chrono::milliseconds lockCheckInterval{100};
  static constexpr int lockChecks = 30;
  static constexpr std::string_view defaultReason = ComputerWording::unlockFirst;
  static constexpr std::string_view lockNotConfirmedText = "Computer lock not confirmed.";
  static constexpr std::string_view cannotStartText = "Couldn't start screen protection.";
  // The one search path the guard gets.
  static constexpr std::string_view guardPath = "/usr/bin:/bin:/usr/sbin:/sbin";

  // What the session reads and changes of the locked-use controller.
  class Controller {
   public:
    virtual ~Controller() = default;
    // The current unlock attempt; replaced by every relock.
    virtual Uuid operationGeneration() = 0;
    // The binding of the unlock in progress.
    virtual std::optional<UnlockBinding> pendingBinding() = 0;
    virtual const LockedUseLifecycle& lifecycle() = 0;
    // Changes the published lifecycle; an edit that throws changes nothing.
    virtual void editLifecycle(const std::function<void(LockedUseLifecycle&)>& edit) = 0;
    virtual void setReason(std::string reason) = 0;
    // Ends the running desktop session (the host model's onStopDesktop).
    virtual void stopDesktop() = 0;
    // Abandons the unlock in progress (stopping the guard through send()).
    virtual void relock(bool localInput) = 0;
    // Whether the service has yet to let go of the abandoned unlock. The
    // guard is not stopped before: its ending would reach the service as a
    // guard gone while protecting, which blocks remote unlock until a local
    // one.
    virtual bool serviceStillHoldsUnlock() = 0;
    // The screen is locked again and the guard gone (the model's onLocked).
    virtual void locked() = 0;
    virtual Task<LockedUseServiceReply> call(LockedUseServiceRequest request) = 0;
    // The permit is armed: tell the pending wire's device its status.
    virtual void armed() = 0;
    // The unlock completed: the active binding is the pending one, the
    // device gets its result, the pending unlock is cleared and the desktop
    // session starts.
    virtual void completed() = 0;
  };

  struct Environment {
    // <the host's folder>/../libexec/halvix/HalvixPrivacyGuard when empty.
    std::filesystem::path program;
    // The display the guard curtains, and its X authority file.
    std::string display;
    std::string xauthority;
    lockeduse::LockedUseSystem* system = nullptr;
    // Gives back input devices a guard that ended left floated (from the
    // guard's record in the runtime folder).
    std::function<void()> restoreInput;
    // A fresh event marker, 1 to 2^63-1; from the kernel's secure source
    // when empty.
    std::function<std::int64_t()> drawMarker;
  };

  // The installed guard on `display`, giving back what it floated from its
  // record in the user's runtime folder.
  static Environment installedEnvironment(std::string display, std::string xauthority,
                                          lockeduse::LockedUseSystem& system, std::filesystem::path runtimeFolder);
  // The installed guard: <the host's folder>/../libexec/halvix/HalvixPrivacyGuard.
  static std::filesystem::path installedProgram();
  // 1 to 2^63-1, from getrandom.
  static std::int64_t randomMarker();

  PrivacyGuardSession(EventLoop& loop, Environment environment, Controller& controller);
  ~PrivacyGuardSession();
  PrivacyGuardSession(const PrivacyGuardSession&) = delete;
  PrivacyGuardSession& operator=(const PrivacyGuardSession&) = delete;

  // Starts a guard for `binding`. Throws ChildProcessError, EncodeError, or
  // ConnectionFault::unavailable(cannotStartText) when the configuration
  // cannot be written; the guard then stays known, so the caller's relock
  // stops it the usual way.
  void launch(const UnlockBinding& binding);
  // One command line to the guard; silently nothing when it is gone.
  void send(PrivacyGuardCommand::Action action);
  // The media heartbeat of a private session.
  void noteMediaAlive();
  // Locks the screen and confirms it: throws the lock's own error, or
  // ConnectionFault::unavailable(lockNotConfirmedText) when the screen does
  // not show locked within 3 s.
  Task<void> lockNow();

  bool guardKnown() const { return current_ != 0; }
  std::int64_t eventMarker() const { return eventMarker_; }
  // The guard's curtain windows, kept out of the desktop session's capture.
  const std::vector<std::uint32_t>& excludedWindows() const { return excludedWindows_; }

 private:
  struct Guard;

  void handleReport(const PrivacyGuardReport& report, std::uint64_t launch, const Uuid& generation);
  void guardExited(std::uint64_t launch);
  Task<void> armPermit(std::uint64_t launch, Uuid generation, UnlockBinding binding);
  void scheduleTick();
  void tick();
  Task<void> heartbeatService();
  void checkCompletion(MonotonicTime now);
  void forgetGuard();
  void lockIgnoringErrors();

  EventLoop& loop_;
  Environment environment_;
  Controller& controller_;
  std::map<std::uint64_t, std::unique_ptr<Guard>> guards_;
  std::uint64_t nextLaunch_ = 1;
  // The launch whose guard is the current one; 0 when none is known.
  std::uint64_t current_ = 0;
  bool guardReady_ = false;
  bool daemonInFlight_ = false;
  bool permitConsumed_ = false;
  MonotonicTime protectorSeen_;
  std::int64_t eventMarker_ = 0;
  std::vector<std::uint32_t> excludedWindows_;
  Timer timer_;
  std::vector<TaskHandle> tasks_;
  Lifetime lifetime_;
};

}  // namespace hx
