#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/trust/unlock_authority.h"
#include "core/trust/unlock_permit_gate.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "services/lockeduse/authorization_installer.h"

namespace hx {

// The locked-use service's one state: the keys devices registered, the
// approved ones with the current unlock (the authority), the permit's gate,
// the owner and the connection that began the unlock. It lives on the
// service's loop, where every request, every connection end and the
// watchdog run one after the other; it reads time only from the loop.
//
// The watchdog ticks every second. While an unlock is authorized and its
// privacy guard has heartbeated, a guard or host silent for 5 s locks the
// screen and ends the unlock, requiring a local unlock. It also retries a
// save of the policy file that failed, so that a relock always reaches the
// disk once the folder is usable again.
class ServiceState {
 public:
  // The policy file: keys, owner and the local-unlock latch.
  struct Policy {
    std::optional<std::uint32_t> owner;
    std::map<std::string, Bytes> approved;
    std::map<std::string, Bytes> registered;
    bool blocked = false;

    Json toJson() const;
    static Policy fromJson(const Json& json);
    friend bool operator==(const Policy&, const Policy&) = default;
  };

  static constexpr std::string_view policyFileName = "devices.json";
  static constexpr std::chrono::seconds watchdogInterval{1};
  static constexpr std::chrono::seconds silenceLimit{5};

  struct Parts {
    AuthorizationInstaller& installer;
    lockeduse::LockedUseSystem& system;
    // The unlock PAM module the host's "install" puts in place.
    std::filesystem::path module;
  };

  // Reads the policy file from the installer's state folder (a missing or
  // unreadable one gives the empty state) and starts the watchdog.
  ServiceState(EventLoop& loop, Parts parts);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // The state as the host and the guard see it.
  LockedUseServiceReply statusReply();
  // Writes the policy file (atomically, durably, 0600). Throws the state
  // folder's error or FileError.
  void savePolicy();
  // Ends the current unlock, locking the screen first when one was
  // authorized. With `relock` the machine then needs a local unlock. Never
  // fails.
  void reset(bool relock);
  // Ends the certification's unlock after the locker took the permit,
  // without locking: the screen stays as the proof left it. Never fails.
  void endProof();
  // The user at the console; nothing when nobody (or only root) is.
  std::optional<std::uint32_t> consoleUserID();

  EventLoop& loop() { return loop_; }
  AuthorizationInstaller& installer() { return parts_.installer; }
  lockeduse::LockedUseSystem& system() { return parts_.system; }
  const std::filesystem::path& module() const { return parts_.module; }
  std::filesystem::path policyPath() const;
  // Whether the policy file lags behind the state after a failed save.
  bool policyUnsaved() const { return policyUnsaved_; }

  // Shared by the endpoints, on the loop only.
  UnlockAuthority authority;
  UnlockPermitGate gate;
  // Registered keys by device, approved or not.
  std::map<std::string, Bytes> keys;
  // Once set, only this console user's host may use the service.
  std::optional<std::uint32_t> owner;
  // The host connection that began the current unlock.
  std::optional<Uuid> connection;

 private:
  void loadPolicy();
  // Ends the unlock (latching with `relock`) and saves, without locking.
  void endUnlock(bool relock);
  void tick();
  void scheduleTick();

  EventLoop& loop_;
  Parts parts_;
  bool policyUnsaved_ = false;
  Timer watchdog_;
  Lifetime lifetime_;
};

}  // namespace hx
