#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "core/protocol/privacy_guard_report.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/privacy_guard_channel.h"
#include "platform/lockeduse/privacy_curtain.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"
#include "services/privacyguard/guard_service_link.h"

namespace hx::privacyguard {

// The privacy guard: while a remote user unlocks and uses the locked
// computer, it keeps the local screens curtained and local input away from
// the session, proves to the locked-use service each second that it does,
// and brings every inconsistency (the host or the service going silent, a
// display change, local input, a lost input watch) back to a locked screen.
// It reads the host's configuration and commands from `input` and writes its
// reports to `output`, one JSON line each. Lives on the loop.
class Protector {
 public:
  static constexpr Seconds tickInterval = Seconds(1);
  static constexpr Seconds silenceLimit = Seconds(5);

  static constexpr std::string_view invalidSessionText =
      "The protector's user session is not valid.";
  static constexpr std::string_view noInputWatchText =
      "The protector can't watch local input: the X server needs XInput 2.2.";
  static constexpr std::string_view noDisplayText = "There is no display to protect.";
  static constexpr std::string_view hostGoneText = "The host process has ended.";
  static constexpr std::string_view serviceUnavailableText =
      "The system protection service is unavailable.";
  static constexpr std::string_view serviceGoneText = "The system protection service has ended.";
  static constexpr std::string_view watchLostText = "Watching local input stopped.";
  static constexpr std::string_view localInputText =
      "Someone used this computer. Unlock it at the computer as usual.";
  static constexpr std::string_view leaseChangedText =
      "The protection lease or the display configuration changed.";

  struct Parts {
    lockeduse::LockedUseSystem* system = nullptr;
    // The curtain, made once the configuration is accepted; throws
    // PrivacyCurtainError when it cannot watch input.
    std::function<std::unique_ptr<lockeduse::PrivacyCurtain>()> makeCurtain;
    // Throws hx::Error with the text to report.
    std::function<std::unique_ptr<GuardServiceLink>()> connectService;
    UniqueFd input;
    UniqueFd output;
    // The process's real user and its parent (the host).
    uid_t user = 0;
    pid_t parent = 0;
    // Ends the program; the guard does nothing more after it.
    std::function<void()> quit;
  };

  Protector(EventLoop& loop, Parts parts);
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

 private:
  void begin(PrivacyGuardConfiguration configuration);
  void handle(PrivacyGuardCommand command);
  void send(LockedUseServiceRequest::Operation operation);
  void scheduleTick();
  void tick();
  void localInput();
  void report(PrivacyGuardReport::Event event, std::optional<std::string> reason = std::nullopt);
  void fail(std::optional<std::string> reason);
  void finish();
  void lockScreen();
  void quit();

  EventLoop& loop_;
  Parts parts_;
  std::unique_ptr<lockeduse::PrivacyGuardInputReader> reader_;
  std::optional<PrivacyGuardConfiguration> config_;
  std::vector<std::uint32_t> windows_;
  std::unique_ptr<lockeduse::PrivacyCurtain> curtain_;
  std::unique_ptr<GuardServiceLink> service_;
  MonotonicTime lastHost_;
  MonotonicTime lastDaemon_;
  Timer timer_;
  bool timerScheduled_ = false;
  bool stopping_ = false;
  bool ready_ = false;
  bool unlockSent_ = false;
  bool daemonInFlight_ = false;
  bool quitting_ = false;
  std::string topology_;
  Lifetime lifetime_;
};

}  // namespace hx::privacyguard
