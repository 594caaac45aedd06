#include "host/lockeduse/privacy_guard_session.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "core/base/posix_file.h"
#include "core/base/random.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_fault.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "platform/lockeduse/x11_privacy_curtain.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger guardLog("lockeduse.guard");

}  // namespace

// One started guard: its process, the write end of its input and the reader
// of its reports. Kept until it has exited, also once it is no longer the
// current one, so that its exit still gives the input devices back.
struct PrivacyGuardSession::Guard {
  ChildProcess process;
  UniqueFd input;
  std::unique_ptr<lockeduse::PrivacyGuardReportReader> reader;
  // This side told the guard to end: its exit is the end it was asked for.
  bool stopSent = false;
};

std::filesystem::path PrivacyGuardSession::installedProgram() {
  return installedProgramPath("HalvixPrivacyGuard");
}

PrivacyGuardSession::Environment PrivacyGuardSession::installedEnvironment(
    std::string display, std::string xauthority, lockeduse::LockedUseSystem& system,
    std::filesystem::path runtimeFolder) {
  auto record = lockeduse::floatedDevicesRecord(runtimeFolder);
  return Environment{
      .program = installedProgram(),
      .display = display,
      .xauthority = std::move(xauthority),
      .system = &system,
      .restoreInput = [display, record] { lockeduse::restoreFloatedInputDevices(display, record); },
      .drawMarker = randomMarker,
  };
}

std::int64_t PrivacyGuardSession::randomMarker() {
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    fillRandom(bytes);
    std::uint64_t value = 0;
    for (const auto b : bytes) value = (value << 8) | b;
    value &= 0x7fffffffffffffffULL;
    if (value != 0) return static_cast<std::int64_t>(value);
  }
}

PrivacyGuardSession::PrivacyGuardSession(EventLoop& loop, Environment environment,
                                         Controller& controller)
    : loop_(loop), environment_(std::move(environment)), controller_(controller) {
  if (environment_.program.empty()) environment_.program = installedProgram();
  if (!environment_.drawMarker) environment_.drawMarker = randomMarker;
}

PrivacyGuardSession::~PrivacyGuardSession() {
  for (auto& task : tasks_) task.cancel();
}

void PrivacyGuardSession::launch(const UnlockBinding& binding) {
  loop_.checkCurrent();
  ChildProcessOptions options;
  options.program = environment_.program.string();
  options.environment = {{"PATH", std::string(guardPath)}};
  // The guard notes the input devices it floats in this user's runtime
  // folder, where this side reads them back after a guard that was killed:
  // both find it from the same variables.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    if (const char* value = std::getenv(name)) options.environment[name] = value;
  }
  if (!environment_.display.empty()) options.environment["DISPLAY"] = environment_.display;
  if (!environment_.xauthority.empty()) options.environment["XAUTHORITY"] = environment_.xauthority;
  options.input = ChildProcessOptions::Stream::pipe;
  options.output = ChildProcessOptions::Stream::pipe;

  const std::int64_t marker = environment_.drawMarker();
  const std::string configuration = encodeJson(PrivacyGuardConfiguration{
                                        binding, static_cast<std::int32_t>(::getpid()), marker}) +
                                    "\n";
  const Uuid generation = controller_.operationGeneration();

  auto guard = std::make_unique<Guard>();
  guard->process = ChildProcess::start(loop_, std::move(options));
  const std::uint64_t launch = nextLaunch_++;
  guard->input = guard->process.takeInput();
  guard->process.onExit(lifetime_.guard([this, launch](ExitStatus) { guardExited(launch); }));
  guard->reader = std::make_unique<lockeduse::PrivacyGuardReportReader>(
      loop_, guard->process.takeOutput(),
      lifetime_.guard([this, launch, generation](PrivacyGuardReport report) {
        handleReport(report, launch, generation);
      }),
      [](lockeduse::GuardLineReader::End) {});
  guardLog.info("privacy guard started as process " + std::to_string(guard->process.pid()));
  const int input = guard->input.get();
  guards_[launch] = std::move(guard);

  current_ = launch;
  eventMarker_ = marker;
  excludedWindows_.clear();
  guardReady_ = false;
  protectorSeen_ = loop_.now();
  scheduleTick();

  if (const auto error = writeAll(input, bytesOf(configuration))) {
    guardLog.error("cannot write the privacy guard's configuration: " + error.message());
    throw ConnectionFault::unavailable(std::string(cannotStartText));
  }
}

void PrivacyGuardSession::send(PrivacyGuardCommand::Action action) {
  const auto found = guards_.find(current_);
  if (found == guards_.end() || !found->second->input) return;
  const std::string line = encodeJson(PrivacyGuardCommand{action}) + "\n";
  if (action == PrivacyGuardCommand::Action::stop) found->second->stopSent = true;
  // A guard that is gone is noticed by the tick, not here.
  (void)writeAll(found->second->input.get(), bytesOf(line));
}

void PrivacyGuardSession::handleReport(const PrivacyGuardReport& report, std::uint64_t launch,
                                       const Uuid& generation) {
  if (launch != current_ || current_ == 0) return;
  using Event = PrivacyGuardReport::Event;
  if (report.event == Event::locked) {
    if (environment_.system->screenState() != DesktopLockState::locked) return;
    forgetGuard();
    controller_.editLifecycle([](LockedUseLifecycle& l) { l.observedLocked(); });
    timer_.cancel();
    controller_.locked();
    return;
  }
  protectorSeen_ = loop_.now();
  switch (report.event) {
    case Event::ready: {
      const auto pending = controller_.pendingBinding();
      if (controller_.operationGeneration() == generation && pending && !report.windows.empty()) {
        excludedWindows_ = report.windows;
        guardReady_ = true;
        tasks_.push_back(
            spawn(loop_, "arm the unlock permit", [this, launch, generation, binding = *pending]() {
              return armPermit(launch, generation, binding);
            }));
      } else {
        controller_.relock(false);
      }
      break;
    }
    case Event::alive: {
      const MonotonicTime now = loop_.now();
      controller_.editLifecycle([now](LockedUseLifecycle& l) { l.protectorAlive(now); });
      break;
    }
    case Event::failed:
    case Event::localInput:
      controller_.setReason(report.reason.value_or(std::string(defaultReason)));
      controller_.stopDesktop();
      controller_.relock(report.event == Event::localInput);
      break;
    case Event::locked:
      break;
  }
}

Task<void> PrivacyGuardSession::armPermit(std::uint64_t launch, Uuid generation,
                                          UnlockBinding binding) {
  std::optional<std::string> failure;
  try {
    LockedUseServiceRequest request;
    request.operation = LockedUseServiceRequest::Operation::arm;
    const auto found = guards_.find(launch);
    if (found != guards_.end())
      request.guardPID = static_cast<std::int32_t>(found->second->process.pid());
    co_await controller_.call(std::move(request));
    const auto pending = controller_.pendingBinding();
    if (controller_.operationGeneration() != generation || !pending || *pending != binding) {
      throw LockedUseFault::stale();
    }
    const MonotonicTime now = loop_.now();
    const Uuid requestID = binding.requestID;
    controller_.editLifecycle([&](LockedUseLifecycle& l) { l.screenProtected(requestID, now); });
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    controller_.setReason(*failure);
    controller_.stopDesktop();
    controller_.relock(false);
    co_return;
  }
  controller_.armed();
  send(PrivacyGuardCommand::Action::unlock);
}

void PrivacyGuardSession::scheduleTick() {
  timer_ = loop_.runAfter(tickInterval, lifetime_.guard([this] {
    scheduleTick();
    tick();
  }));
}

void PrivacyGuardSession::tick() {
  const MonotonicTime now = loop_.now();
  auto& system = *environment_.system;
  if (controller_.lifecycle().phase() == LockedUsePhase::relocking) {
    const auto found = guards_.find(current_);
    const bool guardRuns = found != guards_.end() && found->second->process.running();
    if (system.screenState() != DesktopLockState::locked || guardRuns) {
      lockIgnoringErrors();
      if (!controller_.serviceStillHoldsUnlock()) send(PrivacyGuardCommand::Action::stop);
      return;
    }
    forgetGuard();
    controller_.editLifecycle([](LockedUseLifecycle& l) { l.observedLocked(); });
    timer_.cancel();
    controller_.locked();
    return;
  }
  if (current_ == 0) return;
  if (now - protectorSeen_ >= guardStallLimit || controller_.lifecycle().expired(now)) {
    controller_.stopDesktop();
    controller_.relock(false);
    return;
  }
  send(PrivacyGuardCommand::Action::heartbeat);
  if (guardReady_ && !daemonInFlight_) {
    daemonInFlight_ = true;
    tasks_.push_back(
        spawn(loop_, "heartbeat the locked-use service", [this]() { return heartbeatService(); }));
    return;
  }
  checkCompletion(now);
}

Task<void> PrivacyGuardSession::heartbeatService() {
  bool failed = false;
  try {
    LockedUseServiceRequest request;
    request.operation = LockedUseServiceRequest::Operation::heartbeat;
    const LockedUseServiceReply reply = co_await controller_.call(std::move(request));
    permitConsumed_ = reply.permitConsumed;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    guardLog.warning(std::string("the locked-use service's heartbeat failed: ") + e.what());
    failed = true;
  }
  daemonInFlight_ = false;
  if (failed) {
    controller_.stopDesktop();
    controller_.relock(false);
    co_return;
  }
  checkCompletion(loop_.now());
}

void PrivacyGuardSession::checkCompletion(MonotonicTime now) {
  if (controller_.lifecycle().phase() != LockedUsePhase::unlocking || !permitConsumed_) return;
  if (environment_.system->screenState() != DesktopLockState::unlocked) return;
  const auto pending = controller_.pendingBinding();
  if (!pending) return;
  const Uuid requestID = pending->requestID;
  try {
    controller_.editLifecycle([&](LockedUseLifecycle& l) { l.unlocked(requestID, now); });
  } catch (const LockedUseFault&) {
    controller_.stopDesktop();
    controller_.relock(false);
    return;
  }
  controller_.completed();
}

void PrivacyGuardSession::noteMediaAlive() {
  if (controller_.lifecycle().phase() != LockedUsePhase::privateSession) return;
  const MonotonicTime now = loop_.now();
  controller_.editLifecycle([now](LockedUseLifecycle& l) { l.mediaAlive(now); });
}

void PrivacyGuardSession::guardExited(std::uint64_t launch) {
  // The loop may learn of the exit before it has read the guard's last
  // reports: a guard that said "locked" and quit did not end while it was
  // protecting.
  if (const auto found = guards_.find(launch); found != guards_.end() && found->second->reader) {
    found->second->reader->readAvailable();
  }
  // Whatever way the guard ended, even killed, the devices it floated go
  // back; the guard itself may not have had the chance.
  if (environment_.restoreInput) environment_.restoreInput();
  loop_.post(lifetime_.guard([this, launch] {
    if (launch != current_) guards_.erase(launch);
  }));
  if (launch != current_) return;
  // Told to stop while relocking, the guard may end before its "locked"
  // report finds the screen locked here (a locker still starting): that is
  // the end this side asked for, and the tick finishes the relock. Read as
  // an end while protecting, it would block remote unlock until a local one.
  if (const auto found = guards_.find(launch);
      found != guards_.end() && found->second->stopSent &&
      controller_.lifecycle().phase() == LockedUsePhase::relocking) {
    guardLog.info("the privacy guard ended as it was told to");
    forgetGuard();
    return;
  }
  guardLog.warning("the privacy guard ended while it was still protecting");
  controller_.stopDesktop();
  // The unlock in progress is abandoned as a whole, not only the lifecycle,
  // so no stale pending unlock refuses the next one.
  controller_.relock(true);
  lockIgnoringErrors();
}

void PrivacyGuardSession::forgetGuard() {
  const auto found = guards_.find(current_);
  if (found != guards_.end()) {
    found->second->input.reset();
    if (!found->second->process.running()) {
      const std::uint64_t launch = current_;
      loop_.post(lifetime_.guard([this, launch] { guards_.erase(launch); }));
    }
  }
  current_ = 0;
  excludedWindows_.clear();
}

void PrivacyGuardSession::lockIgnoringErrors() {
  try {
    environment_.system->lockScreen();
  } catch (const std::exception& e) {
    guardLog.warning(std::string("cannot lock the screen: ") + e.what());
  }
}

Task<void> PrivacyGuardSession::lockNow() {
  controller_.relock(false);
  environment_.system->lockScreen();
  if (environment_.system->screenState() == DesktopLockState::locked) co_return;
  // The 30th wait is followed by one more look: a lock that lands in the
  // last interval still counts.
  for (int i = 0; i < lockChecks; ++i) {
    co_await sleepFor(loop_, lockCheckInterval);
    if (environment_.system->screenState() == DesktopLockState::locked) co_return;
  }
  throw ConnectionFault::unavailable(std::string(lockNotConfirmedText));
}

}  // namespace hx
