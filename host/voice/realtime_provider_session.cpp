#include "host/voice/realtime_provider_session.h"

#include <cctype>

#include "core/codec/json_codec.h"
#include "host/voice/realtime_provider_wire.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger kProviderLog("voice-bridge");

std::string trimmedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<net::WebSocketConnector> RealtimeProviderSession::makeConnector(
    EventLoop& loop, std::optional<std::filesystem::path> trust) {
  net::WebSocketOptions options;
  options.trustedCertificates = std::move(trust);
  options.maxMessageBytes = maxMessageBytes;
  options.openTimeout = openTimeout;
  return std::shared_ptr<net::WebSocketConnector>(net::makeWebSocketConnector(loop, options));
}

std::shared_ptr<RealtimeProviderSession> RealtimeProviderSession::create(
    EventLoop& loop, std::shared_ptr<net::WebSocketConnector> sockets) {
  return std::shared_ptr<RealtimeProviderSession>(
      new RealtimeProviderSession(loop, std::move(sockets)));
}

RealtimeProviderSession::RealtimeProviderSession(EventLoop& loop,
                                                 std::shared_ptr<net::WebSocketConnector> sockets)
    : loop_(loop), sockets_(std::move(sockets)) {}

RealtimeProviderSession::~RealtimeProviderSession() { stop(); }

void RealtimeProviderSession::connect(const HostThirdPartyVoiceRuntimeConfig& config,
                                      const std::string& instructions, bool offerTools,
                                      std::optional<std::string> modelOverride) {
  config_ = config;
  instructions_ = instructions;
  offerTools_ = offerTools;
  gemini_ = RealtimeProvider::usesGeminiLive(config);
  const std::string model = modelOverride.value_or(config.model);
  std::string url;
  net::WebSocketHeaders headers;
  if (gemini_) {
    url = RealtimeProvider::geminiURL(config.endpointURL, config.apiKey);
  } else {
    url = RealtimeProvider::realtimeURL(config.endpointURL, model);
    headers.emplace_back("Authorization", "Bearer " + config.apiKey);
    std::string lowered = url;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto hostEnd = lowered.find_first_of("/?#", lowered.find("://") + 3);
    if (lowered.substr(0, hostEnd).find(kQwenRealtimeHostFragment) == std::string::npos)
      headers.emplace_back("OpenAI-Beta", "realtime=v1");
  }
  if (stopped_) throw Cancelled();
  if (socket_) {
    socket_->onMessage = nullptr;
    socket_->onClose = nullptr;
    socket_->close(1000);
  }
  socket_ = sockets_->connect(url, headers);
  const net::WebSocket* identity = socket_.get();
  std::weak_ptr<RealtimeProviderSession> weak = weak_from_this();
  socket_->onMessage = [weak, identity](Bytes message, bool) {
    if (auto self = weak.lock()) self->receive(identity, std::move(message));
  };
  socket_->onClose = [weak, identity, address = RealtimeProvider::withoutQuery(url), url](
                         const std::string& why) {
    auto self = weak.lock();
    if (!self) return;
    std::string told = why;
    for (auto at = told.find(url); at != std::string::npos; at = told.find(url))
      told.replace(at, url.size(), address);
    spawn(self->loop_, self->lost(identity, std::move(told)), "voice provider lost");
  };
  kProviderLog.info(std::string("provider connection opening (") + (gemini_ ? "Gemini Live" : "realtime") +
            (modelOverride ? ", fallback model" : "") + ")");
  if (gemini_) {
    send(RealtimeProvider::geminiSetupMessage(model, config.voice, instructions, offerTools));
  } else {
    send(RealtimeProvider::sessionUpdate(config, instructions, false, offerTools));
  }
}

void RealtimeProviderSession::send(const Json& message) {
  if (stopped_ || !socket_) return;
  std::string text;
  try {
    text = dumpJson(message);
  } catch (const std::exception&) {
    return;  // not text: nothing goes
  }
  socket_->sendText(std::move(text), nullptr);
}

void RealtimeProviderSession::appendUplinkAudio(ByteView chunk) {
  if (stopped_ || !ready_) return;
  send(RealtimeProvider::audioAppend(chunk, gemini_));
}

bool RealtimeProviderSession::sendUserText(const std::string& text) {
  const std::string trimmed = trimmedText(text);
  if (trimmed.empty()) return false;
  if (stopped_ || !ready_) return false;
  for (const Json& message : RealtimeProvider::userTextTurn("[USER] " + trimmed, gemini_))
    send(message);
  return true;
}

void RealtimeProviderSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  inbox_.clear();
  if (socket_) {
    socket_->onMessage = nullptr;
    socket_->onClose = nullptr;
    socket_->close(1000);
    socket_.reset();
  }
}

void RealtimeProviderSession::receive(const net::WebSocket* socket, Bytes message) {
  if (stopped_ || socket != socket_.get()) return;
  Json parsed;
  try {
    parsed = parseJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  } catch (const std::exception&) {
    return;  // not JSON: skipped
  }
  if (!parsed.is_object()) return;
  inbox_.push_back(std::move(parsed));
  if (!draining_) {
    draining_ = true;
    spawn(loop_, drain(), "voice provider messages");
  }
}

// One message at a time, in arrival order.
Task<void> RealtimeProviderSession::drain() {
  auto self = shared_from_this();
  while (!stopped_ && !inbox_.empty()) {
    Json message = std::move(inbox_.front());
    inbox_.pop_front();
    try {
      Task<void> handling = handle(std::move(message));
      co_await std::move(handling);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      kProviderLog.warning(std::string("a provider message could not be handled: ") + e.what());
    }
  }
  draining_ = false;
}

Task<void> RealtimeProviderSession::handle(Json message) {
  if (gemini_) {
    if (message.contains("setupComplete")) {
      Task<void> ready = markReady();
      co_await std::move(ready);
    } else if (onGeminiMessage) {
      Task<void> handled = onGeminiMessage(std::move(message));
      co_await std::move(handled);
    }
    co_return;
  }
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) co_return;
  const std::string name = type->get<std::string>();
  if (name == "session.updated") {
    Task<void> ready = markReady();
    co_await std::move(ready);
  } else if (onRealtimeEvent) {
    Task<void> handled = onRealtimeEvent(name, std::move(message));
    co_await std::move(handled);
  }
}

Task<void> RealtimeProviderSession::markReady() {
  ready_ = true;
  if (emittedReady_) co_return;
  emittedReady_ = true;
  kProviderLog.info("provider session ready");
  if (!onEvent) co_return;
  StudioVoiceEvent event{StudioVoiceEvent::Ready{}};
  Task<void> reported = onEvent(std::move(event));
  co_await std::move(reported);
}

// The socket ended. Gemini Live gets one reconnect with the other model when
// the session never became ready; any other loss of the current socket is
// the call's.
Task<void> RealtimeProviderSession::lost(const net::WebSocket* socket, std::string why) {
  auto self = shared_from_this();
  if (stopped_ || socket != socket_.get()) co_return;
  kProviderLog.info("provider connection ended: " + why);
  if (gemini_ && !emittedReady_ && !retriedGeminiFallbackModel_ && config_) {
    retriedGeminiFallbackModel_ = true;
    try {
      connect(*config_, instructions_, offerTools_,
              RealtimeProvider::geminiFallbackModel(config_->model));
      co_return;
    } catch (const std::exception&) {
      // Reported as the loss below.
    }
  }
  if (stopped_ || !onEvent) co_return;
  StudioVoiceEvent event{StudioVoiceEvent::Failed{connectionLost}};
  Task<void> reported = onEvent(std::move(event));
  co_await std::move(reported);
}

}  // namespace hx
