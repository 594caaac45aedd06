#include "remote/pairing/computer_greeting.h"

#include "core/protocol/connection_fault.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger greetingLog("pairing");

}  // namespace

ComputerGreeting::ComputerGreeting(EventLoop& loop, RelayCredentials credentials,
                                   RelayTransport::Environment environment, std::function<void(Outcome)> done)
    : loop_(loop), hostID_(credentials.device.hostID), done_(std::move(done)) {
  const std::optional<Bytes> hostKey = credentials.hostPublicKey;
  const std::optional<std::string> secret = credentials.pairingSecret;
  transport_ = std::make_shared<RelayTransport>(loop, std::move(credentials), "desktop", std::move(environment));
  if (!hostKey) {
    // Credentials without the computer's key cannot check its greeting.
    finish(Refused{ConnectionFault::untrustedDevice().what()});
    return;
  }
  session_ = std::make_shared<RelaySession>(transport_, hostID_, "desktop", *hostKey, secret);
  // Every new connection greets at once: the computer answers only greetings
  // that reach it while it is connected.
  transport_->onReady = lifetime_.guard([this] { session_->begin(true); });
  transport_->onMessage = lifetime_.guard([this](const RelayMessage& message) { session_->receive(message); });
  transport_->onPermanentError = lifetime_.guard([this](const std::string& text) { finish(Refused{text}); });
  session_->onReady = lifetime_.guard([this] { finish(Ready{transport_->credentials()}); });
  session_->onError = lifetime_.guard([this](const std::string& text) { finish(Refused{text}); });
  limit_ = loop.runAfter(kReadyLimit, lifetime_.guard([this] { finish(Refused{kCannotConnect}); }));
  greetingLog.info("greeting computer " + hostID_);
  transport_->start();
}

ComputerGreeting::~ComputerGreeting() {
  if (transport_) transport_->stop();
}

void ComputerGreeting::finish(Outcome outcome) {
  if (!done_) return;
  limit_.cancel();
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    greetingLog.info("computer " + hostID_ + " not reached: " + refused->text);
  } else {
    greetingLog.info("computer " + hostID_ + " reached");
  }
  transport_->stop();
  // Called from the transport's and the session's callbacks, which must not
  // see them go: the owner hears of it (and may drop this object) later.
  loop_.post(lifetime_.guard([done = std::move(done_), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  }));
  done_ = nullptr;
}

}  // namespace hx
