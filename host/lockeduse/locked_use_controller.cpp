#include "host/lockeduse/locked_use_controller.h"

#include <utility>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_fault.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {
namespace {

const Logger controllerLog("lockeduse.controller");

using Operation = LockedUseServiceRequest::Operation;
using Purpose = lockeduse::UserPresence::Purpose;

SignalMessage lockedUse(LockedUseMessage message) { return SignalMessage::LockedUse{std::move(message)}; }

// The not-supported text stays as devices receive it; what to do about it
// goes to the log beside it.
void logHowToCertify() {
  controllerLog.warning("remote unlock is not certified on this computer: with the locked-use service running, "
                        "run `" + LockedUseController::certifyCommand() + "` at the computer to prove and list it");
}

}  // namespace

std::string LockedUseController::certifyCommand() {
  const auto service = lockeduse::HelperSigning::installedProgram(LockedUseService::serviceIdentifier);
  return "sudo " + service.string() + " --certify";
}

// What the guard session reads and changes of this controller.
class LockedUseController::GuardLink : public PrivacyGuardSession::Controller {
 public:
  explicit GuardLink(LockedUseController& c) : c_(c) {}
  Uuid operationGeneration() override { return c_.operationGeneration_; }
  std::optional<UnlockBinding> pendingBinding() override {
    return c_.pending_ ? std::optional(c_.pending_->binding) : std::nullopt;
  }
  const LockedUseLifecycle& lifecycle() override { return c_.published_.lifecycle; }
  void editLifecycle(const std::function<void(LockedUseLifecycle&)>& edit) override {
    c_.change([&](Published& p) { edit(p.lifecycle); });
  }
  void setReason(std::string reason) override { c_.fail(reason); }
  void stopDesktop() override {
    if (c_.onStopDesktop) c_.onStopDesktop();
  }
  void relock(bool localInput) override { c_.relock(localInput); }
  bool serviceStillHoldsUnlock() override { return c_.cancelsInFlight_ > 0; }
  void locked() override {
    if (c_.onLocked) c_.onLocked();
  }
  Task<LockedUseServiceReply> call(LockedUseServiceRequest request) override {
    return c_.client_.call(std::move(request));
  }
  void armed() override {
    if (c_.pending_) c_.sendStatus(*c_.pending_->wire);
  }
  void completed() override {
    if (!c_.pending_) return;
    Pending done = std::move(*c_.pending_);
    c_.pending_.reset();
    c_.activeBinding_ = done.binding;
    done.wire->send(lockedUse(LockedUseMessage::Result{done.binding.requestID, true, std::nullopt}));
    if (auto launch = std::exchange(c_.launchDesktop_, nullptr)) launch(done.request);
  }

 private:
  LockedUseController& c_;
};

LockedUseController::LockedUseController(EventLoop& loop, Environment environment)
    : loop_(loop), environment_(std::move(environment)), client_(loop, environment_.service) {
  client_.onInvalidated = [this] { connectionInvalidated(); };
  if (environment_.guard) {
    guardLink_ = std::make_unique<GuardLink>(*this);
    guard_ = std::make_unique<PrivacyGuardSession>(loop_, *environment_.guard, *guardLink_);
    launchGuard = [this](const UnlockBinding& binding) { guard_->launch(binding); };
  }
  if (environment_.desktopRefusal) {
    published_.reason = *environment_.desktopRefusal;
  } else if (isSupported()) {
    published_.reason = std::string(readyText);
  } else {
    logHowToCertify();
  }
  if (daemonEnabled()) background("locked-use refresh", [this]() -> Task<void> {
      Task<void> refreshing = refresh();
      co_await std::move(refreshing);
    });
}

LockedUseController::~LockedUseController() {
  alive_.reset();
  for (const auto& task : tasks_) task.cancel();
  // The session calls back into this controller; it goes first.
  guard_.reset();
}

void LockedUseController::change(const std::function<void(Published&)>& edit) {
  Published next = published_;
  edit(next);
  if (next == published_) return;
  if (next.reason == LockedUseCertification::unsupportedReason && published_.reason != next.reason) logHowToCertify();
  published_ = std::move(next);
  if (onChange) onChange();
}

void LockedUseController::background(std::string name, std::function<Task<void>()> work) {
  std::erase_if(tasks_, [](const TaskHandle& task) { return task.done(); });
  tasks_.push_back(spawn(loop_, std::move(name),
                         [alive = std::weak_ptr<char>(alive_), work = std::move(work)]() -> Task<void> {
                           if (alive.expired()) co_return;
                           co_await work();
                         }));
}

void LockedUseController::callIgnoringAnswer(LockedUseServiceRequest request, std::string name) {
  background(std::move(name), [this, request]() -> Task<void> {
    try {
      co_await client_.call(request);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The local state already changed; the service learns it next time.
      controllerLog.info(std::string(rawValue(request.operation)) + " not taken by the service: " + e.what());
    }
  });
}

Task<LockedUseServiceReply> LockedUseController::call(LockedUseServiceRequest request) {
  return client_.call(std::move(request));
}

void LockedUseController::fail(const std::string& text) {
  change([&](Published& p) { p.reason = text; });
}

// --- State -------------------------------------------------------------------

bool LockedUseController::isProtecting() const {
  return guardRuns() || published_.lifecycle.phase() == LockedUsePhase::relocking;
}

bool LockedUseController::isNotRelocking() const {
  return published_.lifecycle.phase() != LockedUsePhase::relocking;
}

bool LockedUseController::isSupported() {
  return !environment_.desktopRefusal && environment_.system->isCertified() &&
         environment_.system->lockScreenAvailable();
}

bool LockedUseController::daemonEnabled() {
  return environment_.service.registration != nullptr &&
         environment_.service.registration->isEnabled(environment_.service.unit);
}

Task<void> LockedUseController::refresh() {
  std::optional<LockedUseServiceReply> reply;
  std::string failure;
  try {
    LockedUseServiceRequest request{.operation = Operation::status};
    reply = co_await call(std::move(request));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (reply) {
    apply(*reply);
  } else {
    change([&](Published& p) {
      p.enabled = false;
      p.reason = failure;
    });
  }
}

void LockedUseController::apply(const LockedUseServiceReply& reply) {
  const bool guard = guardRuns();
  const bool certified = environment_.system->isCertified();
  const bool lockAvailable = environment_.system->lockScreenAvailable();
  change([&](Published& p) {
    p.enabled = reply.enabled;
    p.approved = reply.authorizedDevices;
    p.registered = reply.registeredKeys;
    if (reply.requiresLocalUnlock) {
      p.lifecycle.relock(true);
      if (!guard) p.lifecycle.observedLocked();
    }
    if (environment_.desktopRefusal) {
      p.reason = *environment_.desktopRefusal;
    } else if (p.enabled) {
      p.reason = onText;
    } else if (certified && lockAvailable) {
      p.reason = offText;
    } else {
      p.reason = LockedUseCertification::unsupportedReason;
    }
  });
}

LockedUseStatus LockedUseController::status(const std::string& deviceID) {
  LockedUseStatus status;
  status.lock = environment_.system->screenState();
  const auto& lifecycle = published_.lifecycle;
  if (isProtecting()) {
    status.phase = lifecycle.phase();
  } else if (lifecycle.localRecoveryRequired()) {
    status.phase = LockedUsePhase::localUnlockRequired;
  } else {
    status.phase = published_.enabled && !environment_.desktopRefusal ? LockedUsePhase::locked
                                                                      : LockedUsePhase::unavailable;
  }
  status.enabled = published_.enabled && isSupported();
  status.deviceAuthorized = published_.approved.count(deviceID) != 0;
  if (!published_.enabled || environment_.desktopRefusal) status.reason = published_.reason;
  return status;
}

// --- Switching on and off ------------------------------------------------------

Task<void> LockedUseController::setEnabled(bool on) {
  if (published_.busy) co_return;
  change([](Published& p) { p.busy = true; });
  auto* registration = environment_.service.registration;
  const std::string unit = environment_.service.unit;
  std::optional<std::string> failure;
  try {
    if (on) {
      if (environment_.desktopRefusal) throw ConnectionFault::unavailable(*environment_.desktopRefusal);
      if (!isSupported()) throw ConnectionFault::unavailable(std::string(LockedUseCertification::unsupportedReason));
      if (!environment_.runsInstalled() || !environment_.permissions->screenRecording() ||
          !environment_.permissions->accessibility()) {
        throw ConnectionFault::unavailable(std::string(notInstalledText));
      }
      // Start at login stays the person's own choice, made in the settings.
      if (!daemonEnabled()) {
        // systemd asks an administrator through polkit, so this may take a
        // while.
        auto enabling = offLoop([registration, unit] { registration->enable(unit); });
        co_await std::move(enabling);
      }
      if (!daemonEnabled()) throw ConnectionFault::unavailable(std::string(notApprovedText));
      LockedUseServiceRequest install{.operation = Operation::install};
      const LockedUseServiceReply reply = co_await call(std::move(install));
      apply(reply);
    } else {
      relock(false);
      if (isProtecting()) throw ConnectionFault::unavailable(std::string(guardStillRunsText));
      LockedUseServiceRequest uninstall{.operation = Operation::uninstall};
      const LockedUseServiceReply reply = co_await call(std::move(uninstall));
      apply(reply);
      auto disabling = offLoop([registration, unit] { registration->disable(unit); });
      co_await std::move(disabling);
      client_.disconnect();
      change([](Published& p) { p.enabled = false; });
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  change([&](Published& p) {
    if (failure) p.reason = *failure;
    p.busy = false;
  });
}

// --- The user's confirmations ----------------------------------------------------

std::optional<std::string> LockedUseController::localUnlockNeeded() {
  if (guardRuns() || !isNotRelocking() || environment_.system->screenState() != DesktopLockState::unlocked) {
    return LockedUseFault::localUnlockRequired().what();
  }
  return std::nullopt;
}

Task<std::optional<std::string>> LockedUseController::confirmPresence(Purpose purpose) {
  auto* presence = environment_.presence;
  std::optional<std::string> failure;
  try {
    // polkit waits for the user to type their password.
    auto asking = offLoop([presence, purpose] { return presence->confirm(purpose); });
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) failure = LockedUseFault::denied().what();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

Task<void> LockedUseController::approve(std::string deviceID, bool allowed) {
  if (auto refusal = localUnlockNeeded()) {
    fail(*refusal);
    co_return;
  }
  LockedUseServiceRequest request{.operation = Operation::revoke, .deviceID = deviceID};
  if (allowed) {
    const auto key = published_.registered.find(deviceID);
    if (key == published_.registered.end()) {
      fail(std::string(noKeyText));
      co_return;
    }
    request.operation = Operation::approve;
    request.key = key->second;
    const std::optional<std::string> refusal = co_await confirmPresence(Purpose::approveDevice);
    if (refusal) {
      fail(*refusal);
      co_return;
    }
  }
  std::optional<std::string> failure;
  try {
    const LockedUseServiceReply reply = co_await call(request);
    apply(reply);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) fail(*failure);
}

Task<void> LockedUseController::restoreRemoteUnlock() {
  if (auto refusal = localUnlockNeeded()) {
    fail(*refusal);
    co_return;
  }
  const std::optional<std::string> refusal = co_await confirmPresence(Purpose::restoreRemoteUnlock);
  if (refusal) {
    fail(*refusal);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    LockedUseServiceRequest recovery{.operation = Operation::localRecovery};
    const LockedUseServiceReply reply = co_await call(std::move(recovery));
    apply(reply);
    change([](Published& p) { p.lifecycle.confirmLocalRecovery(); });
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) fail(*failure);
}

// --- Ending an unlock -------------------------------------------------------------

void LockedUseController::revoke(const std::string& deviceID) {
  change([&](Published& p) {
    p.approved.erase(deviceID);
    p.registered.erase(deviceID);
  });
  if ((pending_ && pending_->binding.deviceID == deviceID) || (activeBinding_ && activeBinding_->deviceID == deviceID)) {
    relock(false);
  }
  if (daemonEnabled()) {
    callIgnoringAnswer({.operation = Operation::revoke, .deviceID = deviceID}, "locked-use revoke");
  }
}

void LockedUseController::relock(bool localInput) {
  operationGeneration_ = Uuid::random();
  pending_.reset();
  activeBinding_.reset();
  launchDesktop_ = nullptr;
  desktopClaimed_ = false;
  permitConsumed_ = false;
  const bool guard = guardRuns();
  change([&](Published& p) {
    p.lifecycle.relock(localInput);
    // With a guard, relocking lasts until the guard has stopped and the
    // computer is seen locked.
    if (!guard) p.lifecycle.observedLocked();
  });
  if (!daemonEnabled()) {
    if (guard) sendGuard(PrivacyGuardCommand::Action::stop);
    return;
  }
  // The guard stops once the service has let go of the unlock: a guard
  // connection that ends while the service still holds it reads as a guard
  // killed while protecting, and remote unlock would stay blocked until a
  // local one (a device's "Lock computer" raced its own cancel).
  ++cancelsInFlight_;
  background("locked-use cancel", [this, guard]() -> Task<void> {
    try {
      co_await client_.call({.operation = Operation::cancel});
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      controllerLog.info(std::string("cancel not taken by the service: ") + e.what());
    }
    if (--cancelsInFlight_ == 0 && guard && guardRuns() &&
        published_.lifecycle.phase() == LockedUsePhase::relocking) {
      sendGuard(PrivacyGuardCommand::Action::stop);
    }
  });
}

void LockedUseController::connectionInvalidated() {
  change([](Published& p) { p.enabled = false; });
  if (!isProtecting()) return;
  if (onStopDesktop) onStopDesktop();
  relock(false);
}

void LockedUseController::sendGuard(PrivacyGuardCommand::Action action) {
  if (guard_) guard_->send(action);
  if (guardInput_ < 0) return;
  std::string line;
  try {
    line = encodeJson(PrivacyGuardCommand{action}) + "\n";
  } catch (const std::exception& e) {
    controllerLog.warning(std::string("guard command not encoded: ") + e.what());
    return;
  }
  // A guard that is gone is noticed by its missing heartbeats.
  if (const auto error = writeAll(guardInput_, bytesOf(line))) {
    controllerLog.info("guard command not written: " + error.message());
  }
}

void LockedUseController::connectionClosed(const Uuid& connectionID) {
  if (pending_ && pending_->binding.connectionID == connectionID) relock(false);
}

bool LockedUseController::claimDesktop(const Uuid& connectionID, const std::string& deviceID) {
  if (published_.lifecycle.phase() != LockedUsePhase::privateSession) return false;
  if (desktopClaimed_) return false;
  if (!activeBinding_ || activeBinding_->connectionID != connectionID || activeBinding_->deviceID != deviceID) {
    return false;
  }
  desktopClaimed_ = true;
  return true;
}

// --- A device's messages ----------------------------------------------------------

void LockedUseController::sendStatus(SignalWire& wire) {
  wire.send(lockedUse(LockedUseMessage::Status{status(wire.device().id)}));
}

void LockedUseController::failDevice(const std::string& text, const std::shared_ptr<SignalWire>& wire) {
  std::optional<Uuid> requestID;
  if (sameWire(wire)) {
    requestID = pending_->binding.requestID;
    relock(false);
  }
  controllerLog.info("unlock message of " + wire->device().id + " failed: " + text);
  if (requestID) {
    wire->send(lockedUse(LockedUseMessage::Result{*requestID, false, text}));
  } else {
    wire->send(SignalMessage::Error{text, std::nullopt});
  }
}

Task<void> LockedUseController::handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> wire,
                                              std::string hostID,
                                              std::function<void(const SessionRequest&)> launchDesktop) {
  loop_.checkCurrent();
  if (std::holds_alternative<LockedUseMessage::Query>(message.value)) {
    sendStatus(*wire);
  } else if (auto* key = std::get_if<LockedUseMessage::RegisterKey>(&message.value)) {
    Task<void> registering = registerKey(std::move(key->publicKey), wire);
    co_await std::move(registering);
  } else if (auto* request = std::get_if<LockedUseMessage::Prepare>(&message.value)) {
    Task<void> preparing = prepare(std::move(*request), wire, std::move(hostID), std::move(launchDesktop));
    co_await std::move(preparing);
  } else if (auto* signed_ = std::get_if<LockedUseMessage::Proof>(&message.value)) {
    Task<void> proving = proof(std::move(signed_->proof), wire);
    co_await std::move(proving);
  } else if (auto* cancel = std::get_if<LockedUseMessage::Cancel>(&message.value)) {
    if (sameWire(wire) && pending_->binding.requestID == cancel->requestID) relock(false);
  }
  // The host's own messages (status, challenge, result) and lock, which the
  // host model answers, are not for this controller.
}

Task<void> LockedUseController::registerKey(Bytes key, std::shared_ptr<SignalWire> wire) {
  if (!daemonEnabled()) {
    sendStatus(*wire);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    LockedUseServiceRequest request{.operation = Operation::registerKey, .deviceID = wire->device().id, .key = std::move(key)};
    const LockedUseServiceReply reply = co_await call(std::move(request));
    apply(reply);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    failDevice(*failure, wire);
  } else {
    sendStatus(*wire);
  }
}

Task<void> LockedUseController::prepare(LockedUseMessage::Prepare prepare, std::shared_ptr<SignalWire> wire,
                                        std::string hostID,
                                        std::function<void(const SessionRequest&)> launchDesktop) {
  UnlockBinding binding;
  try {
    // The order matters to the device: the first refusal is the one it hears.
    const bool ready = published_.enabled && !environment_.desktopRefusal && environment_.system->isCertified() &&
                       environment_.system->lockScreenAvailable() &&
                       environment_.system->screenState() == DesktopLockState::locked && !guardRuns() &&
                       isNotRelocking() && !pending_;
    if (!ready) throw ConnectionFault::unavailable(published_.reason);
    prepare.session.display.validate();
    binding = UnlockBinding{.hostID = hostID,
                            .deviceID = wire->device().id,
                            .userID = environment_.userID,
                            .loginSessionID = environment_.system->auditSessionID(),
                            .connectionID = wire->id(),
                            .requestID = prepare.requestID};
    change([&](Published& p) { p.lifecycle.begin(prepare.requestID); });
  } catch (const std::exception& e) {
    failDevice(e.what(), wire);
    co_return;
  }
  operationGeneration_ = Uuid::random();
  pending_ = Pending{wire, prepare.session, binding};
  launchDesktop_ = std::move(launchDesktop);

  // The service refuses a device it has not approved; the host does not
  // check that itself.
  std::optional<LockedUseServiceReply> reply;
  std::string failure;
  try {
    LockedUseServiceRequest request{.operation = Operation::challenge, .binding = binding};
    reply = co_await call(std::move(request));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!reply) {
    failDevice(failure, wire);
    co_return;
  }
  // Anything may have happened while the service was asked.
  if (!pending_ || pending_->binding != binding || !wire->isOpen() || !reply->challenge) {
    failDevice(LockedUseFault::stale().what(), wire);
    co_return;
  }
  wire->send(lockedUse(LockedUseMessage::Challenge{*reply->challenge}));
  watchChallenge(binding);
}

void LockedUseController::watchChallenge(UnlockBinding binding) {
  background("locked-use challenge watch", [this, binding]() -> Task<void> {
    // Cancelled only when the controller goes away: then there is nothing
    // left to check.
    co_await sleepFor(loop_, challengeWatch);
    if (pending_ && pending_->binding == binding &&
        published_.lifecycle.phase() == LockedUsePhase::awaitingAuthentication) {
      controllerLog.info("the challenge for " + binding.deviceID + " went unanswered; relocking");
      relock(false);
    }
  });
}

Task<void> LockedUseController::proof(UnlockProof proof, std::shared_ptr<SignalWire> wire) {
  if (!sameWire(wire) || pending_->binding != proof.challenge.binding) {
    failDevice(LockedUseFault::stale().what(), wire);
    co_return;
  }
  const UnlockBinding binding = pending_->binding;
  std::optional<std::string> failure;
  try {
    LockedUseServiceRequest request{.operation = Operation::verify, .binding = binding, .proof = std::move(proof)};
    co_await call(std::move(request));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    failDevice(*failure, wire);
    co_return;
  }
  try {
    if (!pending_ || pending_->binding != binding || !wire->isOpen() ||
        environment_.system->screenState() != DesktopLockState::locked) {
      throw LockedUseFault::stale();
    }
    change([&](Published& p) { p.lifecycle.authenticated(binding.requestID); });
    sendStatus(*wire);
    if (!launchGuard) throw ConnectionFault::unavailable(std::string(guardFailedText));
    launchGuard(binding);
  } catch (const std::exception& e) {
    failDevice(e.what(), wire);
  }
}

}  // namespace hx
