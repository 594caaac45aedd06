#include "remote/viewer/desktop_access_client.h"

#include <utility>

#include "common/relay/signal_wire.h"
#include "core/protocol/computer_wording.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/signal_message.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger accessLog("viewer.access");

}  // namespace

DesktopAccessClient::DesktopAccessClient(EventLoop& loop, LockedUseClient::Parts signer)
    : loop_(loop), signer_(loop, std::move(signer)) {}

DesktopAccessClient::~DesktopAccessClient() {
  onFlags = nullptr;
  stop();
}

bool DesktopAccessClient::start(const HostCapabilities& capabilities, const std::shared_ptr<SignalWire>& wire,
                                std::string hostID, std::string deviceID, std::optional<SessionRequest> request,
                                Callbacks callbacks) {
  stop();
  setFlags(false, capabilities.lockedUseV1.value_or(false));
  if (!supportsLock_) return false;
  wire_ = wire;
  hostID_ = std::move(hostID);
  deviceID_ = std::move(deviceID);
  request_ = std::move(request);
  callbacks_ = std::move(callbacks);
  waiting_ = true;
  send(wire, LockedUseMessage::Query{});
  report(callbacks_.onStatus, "Checking the computer…");
  startWatchdog_ = loop_.runAfter(kStartTimeout, lifetime_.guard([this, generation = generation_] {
    if (generation == generation_ && waiting_) report(callbacks_.onFailure, "Reconnect and try again.");
  }));
  return true;
}

void DesktopAccessClient::stop() {
  privateSession_ = false;
  if (const auto wire = wire_.lock(); wire && pendingID_) send(wire, LockedUseMessage::Cancel{*pendingID_});
  signer_.reset();
  generation_ = Uuid::random();
  wire_.reset();
  request_.reset();
  pendingID_.reset();
  lockID_.reset();
  waiting_ = false;
  registered_ = false;
  callbacks_ = {};
  setFlags(false, false);
}

void DesktopAccessClient::handle(const LockedUseMessage& message) {
  if (wire_.expired()) return;
  if (const auto* s = std::get_if<LockedUseMessage::Status>(&message.value)) {
    status(s->status);
  } else if (const auto* c = std::get_if<LockedUseMessage::Challenge>(&message.value)) {
    challenge(c->challenge);
  } else if (const auto* r = std::get_if<LockedUseMessage::Result>(&message.value)) {
    result(*r);
  }
}

void DesktopAccessClient::status(const LockedUseStatus& s) {
  if (pendingID_) {
    if (s.phase == LockedUsePhase::preparingProtection) report(callbacks_.onStatus, "Preparing…");
    if (s.phase == LockedUsePhase::unlocking) report(callbacks_.onStatus, "Unlocking…");
    return;
  }
  if (!waiting_) return;
  const bool unlocked = s.lock == DesktopLockState::unlocked;
  if (s.enabled && !registered_) {
    registered_ = true;
    try {
      Bytes key = signer_.publicKey(hostID_);
      send(wire_.lock(), LockedUseMessage::RegisterKey{std::move(key)});
    } catch (const std::exception& e) {
      accessLog.warning("no unlock key for computer " + hostID_ + ": " + e.what());
      if (!unlocked) report(callbacks_.onFailure, e.what());
    }
    // A locked computer answers the registration with a new status.
    if (!unlocked) return;
    startSession();
    return;
  }
  waiting_ = false;
  switch (s.lock) {
    case DesktopLockState::locked:
      if (s.phase != LockedUsePhase::localUnlockRequired && s.enabled && s.deviceAuthorized) {
        setFlags(true, supportsLock_);
        report(callbacks_.onStatus, std::string(ComputerWording::locked));
      } else if (s.phase == LockedUsePhase::localUnlockRequired) {
        report(callbacks_.onFailure, std::string(ComputerWording::unlockFirst));
      } else if (s.enabled) {
        report(callbacks_.onFailure, "Approve this device on the computer.");
      } else {
        report(callbacks_.onFailure, s.reason.value_or("Turn on remote unlock on the computer."));
      }
      return;
    case DesktopLockState::unlocked:
      startSession();
      return;
    case DesktopLockState::unknown:
      // The computer says why it cannot tell, and what to do about it.
      report(callbacks_.onFailure, s.reason.value_or("Check the computer."));
      return;
  }
}

void DesktopAccessClient::startSession() {
  waiting_ = false;
  if (!request_) return;
  const SessionRequest request = *request_;
  const auto wire = wire_.lock();
  if (callbacks_.onStart) {
    const auto onStart = callbacks_.onStart;
    onStart();
  }
  if (wire) wire->send(SignalMessage::Start{request});
}

void DesktopAccessClient::challenge(const UnlockChallenge& c) {
  if (!pendingID_ || c.binding.requestID != *pendingID_) return;
  report(callbacks_.onStatus, "Verifying…");
  const Uuid generation = generation_;
  const std::weak_ptr<SignalWire> held = wire_;
  const Uuid requestID = c.binding.requestID;
  auto outcome = lifetime_.guard([this, generation, held, requestID](std::optional<UnlockProof> proof,
                                                                    std::exception_ptr failure) {
    if (generation != generation_) return;
    if (proof) {
      const auto wire = held.lock();
      if (!wire || wire != wire_.lock() || !wire->isOpen()) return;
      send(wire, LockedUseMessage::Proof{std::move(*proof)});
      report(callbacks_.onStatus, "Preparing…");
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      accessLog.info(std::string("unlock not verified: ") + e.what());
    }
    send(held.lock(), LockedUseMessage::Cancel{requestID});
    report(callbacks_.onFailure, "Verification failed.");
  });
  try {
    signer_.sign(c, outcome);
  } catch (...) {
    outcome(std::nullopt, std::current_exception());
  }
}

void DesktopAccessClient::result(const LockedUseMessage::Result& r) {
  if (lockID_ && r.requestID == *lockID_) {
    lockID_.reset();
    if (!r.success) {
      report(callbacks_.onFailure, r.reason.value_or("Could not lock the computer."));
    } else if (callbacks_.onDisconnect) {
      const auto onDisconnect = callbacks_.onDisconnect;
      onDisconnect();
    }
    return;
  }
  if (!pendingID_ || r.requestID != *pendingID_) return;
  pendingID_.reset();
  signer_.reset();
  if (!r.success) {
    report(callbacks_.onFailure, r.reason.value_or("Could not unlock."));
    return;
  }
  // The computer starts the session itself from the request of "prepare".
  privateSession_ = true;
  report(callbacks_.onStatus, "Connecting…");
  if (callbacks_.onStart) {
    const auto onStart = callbacks_.onStart;
    onStart();
  }
}

void DesktopAccessClient::unlock() {
  const auto wire = wire_.lock();
  if (!wire || !wire->isOpen() || !request_) return;
  setFlags(false, supportsLock_);
  const Uuid requestID = Uuid::random();
  pendingID_ = requestID;
  signer_.expect(requestID, hostID_, deviceID_);
  send(wire, LockedUseMessage::Prepare{requestID, *request_});
  report(callbacks_.onStatus, "Unlocking…");
  const std::weak_ptr<SignalWire> held = wire;
  unlockWatchdog_ = loop_.runAfter(kUnlockTimeout, lifetime_.guard([this, generation = generation_, requestID, held] {
    if (generation != generation_ || pendingID_ != requestID) return;
    send(held.lock(), LockedUseMessage::Cancel{requestID});
    report(callbacks_.onFailure, "Unlock timed out.");
  }));
}

void DesktopAccessClient::lock() {
  const auto wire = wire_.lock();
  if (!supportsLock_ || !wire || !wire->isOpen() || lockID_) return;
  lockID_ = Uuid::random();
  send(wire, LockedUseMessage::Lock{*lockID_});
  report(callbacks_.onStatus, "Locking…");
}

void DesktopAccessClient::disconnect() {
  if (callbacks_.onDisconnect) {
    const auto onDisconnect = callbacks_.onDisconnect;
    onDisconnect();
  }
}

void DesktopAccessClient::send(const std::shared_ptr<SignalWire>& wire, LockedUseMessage message) {
  if (wire) wire->send(SignalMessage::LockedUse{std::move(message)});
}

void DesktopAccessClient::setFlags(bool prompt, bool lock) {
  if (prompt == showUnlockPrompt_ && lock == supportsLock_) return;
  showUnlockPrompt_ = prompt;
  supportsLock_ = lock;
  if (onFlags) onFlags();
}

void DesktopAccessClient::report(const std::function<void(const std::string&)>& callback, const std::string& text) {
  if (!callback) return;
  // The callback may stop this client, which drops its own copy.
  const auto call = callback;
  call(text);
}

}  // namespace hx
