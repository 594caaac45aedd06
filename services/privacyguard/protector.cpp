#include "services/privacyguard/protector.h"

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx::privacyguard {
namespace {

const Logger protectorLog("privacyguard");

}  // namespace

Protector::Protector(EventLoop& loop, Parts parts)
    : loop_(loop), parts_(std::move(parts)), lastHost_(loop.now()), lastDaemon_(loop.now()) {
  // Both clocks start now, not with the configuration: the host must send
  // its first command, and the service answer the first heartbeat, within
  // five seconds of the guard's start.
  reader_ = std::make_unique<lockeduse::PrivacyGuardInputReader>(
      loop_, std::move(parts_.input),
      lifetime_.guard([this](PrivacyGuardConfiguration c) { begin(std::move(c)); }),
      lifetime_.guard([this](PrivacyGuardCommand c) { handle(c); }),
      lifetime_.guard([this](lockeduse::PrivacyGuardInputReader::End end) {
        if (end == lockeduse::PrivacyGuardInputReader::End::noConfiguration) {
          quit();
        } else {
          fail(std::string(hostGoneText));
        }
      }));
}

Protector::~Protector() {
  if (curtain_ && !quitting_) {
    curtain_->uncover();
    curtain_->restoreLocalInput();
  }
}

void Protector::begin(PrivacyGuardConfiguration configuration) {
  if (quitting_) return;
  auto& system = *parts_.system;
  const bool valid = configuration.binding.userID == parts_.user &&
                     configuration.binding.loginSessionID == system.auditSessionID() &&
                     configuration.hostPID == parts_.parent && system.screenState() == DesktopLockState::locked &&
                     system.lockScreenAvailable();
  if (!valid) {
    report(PrivacyGuardReport::Event::failed, std::string(invalidSessionText));
    quit();
    return;
  }
  config_ = configuration;
  topology_ = system.displayProfile();

  try {
    curtain_ = parts_.makeCurtain();
    curtain_->onLocalInput = lifetime_.guard([this] { localInput(); });
    curtain_->isolateLocalInput();
  } catch (const lockeduse::PrivacyCurtainError& e) {
    protectorLog.error(std::string("cannot watch local input: ") + e.what());
    if (curtain_) curtain_->restoreLocalInput();
    curtain_.reset();
    report(PrivacyGuardReport::Event::failed, std::string(noInputWatchText));
    quit();
    return;
  }

  windows_ = curtain_->cover();
  if (windows_.empty()) {
    fail(std::string(noDisplayText));
    return;
  }

  try {
    service_ = parts_.connectService();
  } catch (const Error& e) {
    fail(std::string(e.what()));
    return;
  }
  service_->onGone = lifetime_.guard([this] { fail(std::string(serviceGoneText)); });
  scheduleTick();
  send(LockedUseServiceRequest::Operation::heartbeat);
}

void Protector::handle(PrivacyGuardCommand command) {
  if (quitting_) return;
  lastHost_ = loop_.now();
  switch (command.action) {
    case PrivacyGuardCommand::Action::heartbeat:
      break;
    case PrivacyGuardCommand::Action::stop:
      fail(std::nullopt);
      break;
    case PrivacyGuardCommand::Action::unlock:
      // Return is pressed at most once per guard, and only once the service
      // has taken a heartbeat.
      if (ready_ && !stopping_ && !unlockSent_ && config_) {
        unlockSent_ = true;
        parts_.system->postReturnKey(config_->eventMarker);
      }
      break;
  }
}

void Protector::send(LockedUseServiceRequest::Operation operation) {
  if (!config_ || !service_) return;
  LockedUseServiceRequest request;
  request.operation = operation;
  request.binding = config_->binding;
  request.windowIDs = windows_;
  daemonInFlight_ = true;
  service_->send(request, lifetime_.guard([this](GuardServiceLink::Answer answer) {
    daemonInFlight_ = false;
    switch (answer.kind) {
      case GuardServiceLink::Answer::Kind::undelivered:
        fail(std::string(serviceUnavailableText));
        break;
      case GuardServiceLink::Answer::Kind::error:
        fail(answer.text);
        break;
      case GuardServiceLink::Answer::Kind::reply:
        lastDaemon_ = loop_.now();
        if (!ready_ && !stopping_) {
          ready_ = true;
          report(PrivacyGuardReport::Event::ready);
        }
        break;
    }
  }));
}

void Protector::scheduleTick() {
  timerScheduled_ = true;
  timer_ = loop_.runAfter(tickInterval, lifetime_.guard([this] {
    scheduleTick();
    tick();
  }));
}

void Protector::tick() {
  const MonotonicTime now = loop_.now();
  if (!stopping_) {
    auto& system = *parts_.system;
    if (now - lastHost_ >= silenceLimit || now - lastDaemon_ >= silenceLimit ||
        system.displayProfile() != topology_ || !curtain_) {
      fail(std::string(leaseChangedText));
      return;
    }
    if (!curtain_->inputWatchIntact()) {
      fail(std::string(watchLostText));
      return;
    }
    if (!daemonInFlight_) send(LockedUseServiceRequest::Operation::heartbeat);
    if (!stopping_) report(PrivacyGuardReport::Event::alive);
    return;
  }
  if (parts_.system->screenState() == DesktopLockState::locked) {
    finish();
  } else {
    lockScreen();
  }
}

void Protector::localInput() {
  if (!config_ || stopping_) return;
  report(PrivacyGuardReport::Event::localInput);
  send(LockedUseServiceRequest::Operation::localInput);
  fail(std::string(localInputText));
}

void Protector::report(PrivacyGuardReport::Event event, std::optional<std::string> reason) {
  if (!parts_.output) return;
  const PrivacyGuardReport line{event, windows_, std::move(reason)};
  std::string text;
  try {
    text = encodeJson(line) + "\n";
  } catch (const std::exception& e) {
    protectorLog.error(std::string("cannot encode a report: ") + e.what());
    return;
  }
  if (const auto error = writeAll(parts_.output.get(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    protectorLog.warning("cannot write a report to the host: " + error.message());
  }
}

void Protector::fail(std::optional<std::string> reason) {
  if (quitting_) return;
  if (!stopping_) {
    stopping_ = true;
    report(PrivacyGuardReport::Event::failed, std::move(reason));
  }
  lockScreen();
  if (!timerScheduled_) scheduleTick();
  if (parts_.system->screenState() == DesktopLockState::locked) finish();
}

void Protector::finish() {
  if (quitting_) return;
  report(PrivacyGuardReport::Event::locked);
  timer_.cancel();
  // The screen is locked: the local user needs keyboard and pointer to
  // unlock it. Curtain and link stay until the guard is destroyed, as this
  // may run inside a callback of either.
  if (curtain_) {
    curtain_->onLocalInput = nullptr;
    curtain_->restoreLocalInput();
    curtain_->uncover();
  }
  windows_.clear();
  if (service_) service_->onGone = nullptr;
  quit();
}

void Protector::lockScreen() {
  try {
    parts_.system->lockScreen();
  } catch (const std::exception& e) {
    protectorLog.warning(std::string("cannot lock the screen: ") + e.what());
  }
}

void Protector::quit() {
  if (quitting_) return;
  quitting_ = true;
  timer_.cancel();
  if (parts_.quit) parts_.quit();
}

}  // namespace hx::privacyguard
