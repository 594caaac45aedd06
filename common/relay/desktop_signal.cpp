#include "common/relay/desktop_signal.h"

#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger& signalLog() {
  static const Logger logger("signal");
  return logger;
}

}  // namespace

DesktopSignal::DesktopSignal(std::shared_ptr<RelaySession> session, DeviceIdentity device)
    : device_(std::move(device)), session_(std::move(session)) {}

std::shared_ptr<DesktopSignal> DesktopSignal::make(std::shared_ptr<RelaySession> session,
                                                   DeviceIdentity device) {
  std::shared_ptr<DesktopSignal> signal(new DesktopSignal(std::move(session), std::move(device)));
  std::weak_ptr<DesktopSignal> weak = signal;
  signal->session_->onData = [weak](Bytes data) {
    if (auto s = weak.lock()) s->receive(data);
  };
  signal->session_->onError = [weak](const std::string& error) {
    if (auto s = weak.lock()) s->close(error);
  };
  return signal;
}

bool DesktopSignal::isOpen() const {
  return !closed_ && session_->isReady() && session_->transport().ready();
}

void DesktopSignal::send(const SignalMessage& message) {
  if (!isOpen()) return;
  std::string text;
  try {
    text = encodeJson(message);
  } catch (const std::exception& e) {
    signalLog().warning("signal to " + device_.id + " not sent: " + e.what());
    return;
  }
  sentBytes_ += text.size();
  session_->send(bytesOf(text));
}

void DesktopSignal::close(std::optional<std::string> reason) {
  if (closed_) return;
  closed_ = true;
  // Keeps this channel alive until its owner has heard of the close.
  const auto self = shared_from_this();
  if (session_) session_->reset();
  auto closed = std::exchange(onClose, nullptr);
  if (auto hook = std::exchange(didClose, nullptr)) hook();
  if (closed) closed(reason);
}

void DesktopSignal::receive(const Bytes& data) {
  if (closed_) return;
  receivedBytes_ += data.size();
  SignalMessage message;
  try {
    message = decodeJson<SignalMessage>(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const std::exception&) {
    return close("Invalid signal");
  }
  if (onMessage) {
    const auto deliver = onMessage;
    deliver(message);
  }
}

TrafficCounter DesktopSignal::trafficCounter() const {
  return TrafficCounter{"signal:" + id_.toString(), sentBytes_, receivedBytes_};
}

}  // namespace hx
