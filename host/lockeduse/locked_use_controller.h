#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/relay/signal_wire.h"
#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_message.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_status.h"
#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/session_request.h"
#include "core/protocol/unlock_binding.h"
#include "core/trust/locked_use_lifecycle.h"
#include "host/lockeduse/locked_use_service_client.h"
#include "host/lockeduse/privacy_guard_session.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/loginitem/login_item.h"
#include "platform/permissions/permission_probe.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

namespace test {
struct LockedUseControllerAccess;
}

// The host's one controller of remote unlock: it mirrors the locked-use
// service's state for the user, switches the feature on and off, approves
// devices after the user at the computer confirmed, and negotiates one
// unlock at a time with a device over its signalling wire, up to the hand-over
// to the privacy guard. Anything that goes wrong abandons the unlock in
// progress (relock). Nothing is thrown to callers: failures end in `reason`
// or in an answer to the device. Lives on the model loop.
class LockedUseController {
 public:
  // An unanswered challenge is abandoned after this long.
  static constexpr Seconds challengeWatch = Seconds(60);

  static constexpr std::string_view readyText = "Turn on here, then approve each device.";
  static constexpr std::string_view onText = "On. Approved devices only.";
  // What the views add while the host does not start at login: after a
  // restart nothing answers a device until the person opens Halvix Host.
  static constexpr std::string_view withoutLoginText =
      "Halvix Host does not start when you log in, so after a restart remote unlock waits until you open it; "
      "switch on \"Open at login\" in Settings to have it start by itself.";
  static constexpr std::string_view offText = "Remote unlock is off.";
  // The desktop refusal of a Wayland session.
  static constexpr std::string_view waylandText =
      "Remote unlock and the privacy curtain are not offered on a Wayland desktop: they need a screen locker and a "
      "curtain window that the compositor keeps on top. Sign in to an X11 session to use them.";
  static constexpr std::string_view notInstalledText =
      "Install Halvix from its package and run the installed Halvix Host.";
  static constexpr std::string_view notApprovedText =
      "Ask an administrator to enable the lock service.";
  static constexpr std::string_view guardStillRunsText = "Try again in a moment.";
  static constexpr std::string_view noKeyText = "Connect once from the device first.";
  static constexpr std::string_view guardFailedText = "Couldn't start screen protection.";

  // What a person runs at the computer, with the locked-use service
  // running, to certify remote unlock there: the installed service's
  // `--certify` as root.
  static std::string certifyCommand();

  struct Environment {
    // The locked-use service and the systemd registration of its unit.
    LockedUseServiceClient::Environment service;
    lockeduse::LockedUseSystem* system = nullptr;
    lockeduse::UserPresence* presence = nullptr;
    // The host's own start at login (its XDG autostart entry), read only:
    // only the person switches it on.
    LoginItem* launchAgent = nullptr;
    // Whether the X display can be captured and driven.
    const PermissionProbe* permissions = nullptr;
    // This copy of Halvix is the installed one, in root-owned folders
    // (lockeduse::HelperSigning::runningInstalled).
    std::function<bool()> runsInstalled;
    // The real user of the host process.
    uid_t userID = 0;
    // The privacy guard that takes over a verified unlock; without it no
    // unlock gets past a verified proof.
    std::optional<PrivacyGuardSession::Environment> guard;
    // Why this desktop can have no remote unlock whatever is installed (a
    // Wayland one); set, it is the reason the views show and refused
    // devices are told, and nothing is switched on.
    std::optional<std::string> desktopRefusal;
  };

  // What the user's views show; onChange runs after any of it changed.
  struct Published {
    // The service last said the feature is on.
    bool enabled = false;
    // Switching on or off is under way.
    bool busy = false;
    // One line for the user; also what a refused device is told.
    std::string reason{LockedUseCertification::unsupportedReason};
    // The host starts at login, as remote unlock after a restart needs; the
    // views say `withoutLoginText` while it does not (never the device).
    bool startsAtLogin = true;
    // Device identifier -> public unlock key, as the service holds them.
    std::map<std::string, Bytes> registered;
    std::map<std::string, Bytes> approved;
    LockedUseLifecycle lifecycle;
    friend bool operator==(const Published&, const Published&) = default;
  };

  // Starts a refresh from the service when its unit is enabled.
  LockedUseController(EventLoop& loop, Environment environment);
  ~LockedUseController();
  LockedUseController(const LockedUseController&) = delete;
  LockedUseController& operator=(const LockedUseController&) = delete;

  const Published& published() const { return published_; }
  std::function<void()> onChange;
  // Set by the host model: ends the remote desktop session.
  std::function<void()> onStopDesktop;
  // Set by the host model: the computer has been locked again.
  std::function<void()> onLocked;

  // Learns the feature's state from the service.
  Task<void> refresh();
  // Takes the service's state after a successful call.
  void apply(const LockedUseServiceReply& reply);
  // What a device is told about remote unlock.
  LockedUseStatus status(const std::string& deviceID);

  // The user's settings. A second setEnabled while one runs does nothing.
  Task<void> setEnabled(bool on);
  Task<void> approve(std::string deviceID, bool allowed);
  Task<void> restoreRemoteUnlock();

  // The device was revoked or is no longer paired.
  void revoke(const std::string& deviceID);
  // Abandons the unlock in progress, whatever its phase; local input makes
  // a local unlock necessary before the next one. A running guard is told
  // to stop once the service has taken the cancel.
  void relock(bool localInput);
  // The service connection was lost.
  void connectionInvalidated();
  // Writes one command line to the running privacy guard; never fails.
  void sendGuard(PrivacyGuardCommand::Action action);
  // A signalling wire closed.
  void connectionClosed(const Uuid& connectionID);
  // Whether a desktop session of this wire and device may use the unlocked
  // computer; true for the first one after each unlock only.
  bool claimDesktop(const Uuid& connectionID, const std::string& deviceID);

  bool isProtecting() const;
  bool isNotRelocking() const;
  bool isSupported();
  bool daemonEnabled();

  // One locked-use message of a device (all but `lock`), answered on `wire`.
  // `hostID` is the host's own relay device identifier; `launchDesktop`
  // starts the desktop session once the computer is unlocked and is kept
  // only when a `prepare` is accepted.
  Task<void> handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> wire, std::string hostID,
                           std::function<void(const SessionRequest&)> launchDesktop);

  // Where the privacy-guard control takes over a verified unlock: starts the
  // guard for the binding, or throws an Error whose text the device gets.
  // The guard session of the environment's `guard`, when given.
  std::function<void(const UnlockBinding&)> launchGuard;

  // The running guard session, for the host model (event marker, windows
  // kept out of capture, media heartbeats, lockNow); null without a guard.
  PrivacyGuardSession* guardSession() { return guard_.get(); }

 private:
  friend struct test::LockedUseControllerAccess;

  class GuardLink;

  struct Pending {
    std::shared_ptr<SignalWire> wire;
    SessionRequest request;
    UnlockBinding binding;
  };

  // Edits the published state; onChange runs when it differs afterwards. An
  // edit that throws changes nothing.
  void change(const std::function<void(Published&)>& edit);
  bool guardRuns() const { return guardRunning_ || (guard_ && guard_->guardKnown()); }
  bool sameWire(const std::shared_ptr<SignalWire>& wire) const { return pending_ && pending_->wire.get() == wire.get(); }

  Task<LockedUseServiceReply> call(LockedUseServiceRequest request);
  // Runs `work` as a task of this controller, dropped with it.
  void background(std::string name, std::function<Task<void>()> work);
  void callIgnoringAnswer(LockedUseServiceRequest request, std::string name);
  void fail(const std::string& text);

  Task<void> prepare(LockedUseMessage::Prepare prepare, std::shared_ptr<SignalWire> wire, std::string hostID,
                     std::function<void(const SessionRequest&)> launchDesktop);
  Task<void> proof(UnlockProof proof, std::shared_ptr<SignalWire> wire);
  Task<void> registerKey(Bytes key, std::shared_ptr<SignalWire> wire);
  void sendStatus(SignalWire& wire);
  // The one answer to a device whose message failed: a `result` for this
  // wire's pending unlock (which is abandoned), else an `error`.
  void failDevice(const std::string& text, const std::shared_ptr<SignalWire>& wire);
  void watchChallenge(UnlockBinding binding);
  // Asks the user at the computer; nothing when they confirmed, else the
  // text for `reason`.
  Task<std::optional<std::string>> confirmPresence(lockeduse::UserPresence::Purpose purpose);
  std::optional<std::string> localUnlockNeeded();

  EventLoop& loop_;
  Environment environment_;
  LockedUseServiceClient client_;
  Published published_;

  std::optional<Pending> pending_;
  std::optional<UnlockBinding> activeBinding_;
  std::function<void(const SessionRequest&)> launchDesktop_;
  bool desktopClaimed_ = false;
  bool permitConsumed_ = false;
  Uuid operationGeneration_ = Uuid::random();
  // Relocks whose cancel the service has not answered yet; the guard's stop
  // waits for them.
  int cancelsInFlight_ = 0;
  // A guard run by tests in place of the guard session, and its input.
  bool guardRunning_ = false;
  int guardInput_ = -1;
  std::unique_ptr<GuardLink> guardLink_;
  std::unique_ptr<PrivacyGuardSession> guard_;

  std::vector<TaskHandle> tasks_;
  // Expires with the controller, so tasks that had not started yet do not.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace hx
