#pragma once

// The voice bridge's connection to its realtime speech service: one
// WebSocket at a time, the session configuration sent as it opens, the
// phone's voice streamed once the service has taken the session, typed text,
// and the one reconnect Gemini Live gets before it is ready. Every message
// the service sends is handled in arrival order: readiness here, the rest by
// the conversation's handlers.
//
// Lives on the bridge's loop; every member is called there. No address,
// header, key or audio ever reaches a log line.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "host/codex/cli/studio_voice_event.h"
#include "host/voice/voice_runtime_config.h"
#include "platform/net/websocket.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

class RealtimeProviderSession : public std::enable_shared_from_this<RealtimeProviderSession> {
 public:
  // The largest message taken from the service, and how long opening may take.
  static constexpr std::size_t maxMessageBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::seconds openTimeout{20};
  static constexpr const char* connectionLost = "Voice connection lost.";

  // A connector with the service's limits; `trust` adds certificate
  // authorities (a test's own) to the system's.
  static std::shared_ptr<net::WebSocketConnector> makeConnector(
      EventLoop& loop, std::optional<std::filesystem::path> trust = std::nullopt);

  static std::shared_ptr<RealtimeProviderSession> create(
      EventLoop& loop, std::shared_ptr<net::WebSocketConnector> sockets);
  ~RealtimeProviderSession();

  // The owner's events (`ready`, `failed`); set before connect().
  StudioVoiceEventHandler onEvent;
  // The conversation's handling of what readiness does not take: Gemini
  // messages other than "setupComplete", OpenAI-style events other than
  // "session.updated". Each is awaited before the next message.
  std::function<Task<void>(Json message)> onGeminiMessage;
  std::function<Task<void>(std::string type, Json event)> onRealtimeEvent;

  // Opens a new socket (replacing the current one, closed with 1000) and
  // sends the session configuration at once. Throws the address's
  // PlatformFileError, or Cancelled after stop().
  void connect(const HostThirdPartyVoiceRuntimeConfig& config, const std::string& instructions,
               bool offerTools, std::optional<std::string> modelOverride = std::nullopt);
  // One uplink chunk; dropped until the service has taken the session.
  void appendUplinkAudio(ByteView chunk);
  // Typed text as a "[USER] " turn; false for blank text or before
  // readiness.
  bool sendUserText(const std::string& text);
  // One message as a text frame; nothing when stopped or without a socket.
  void send(const Json& message);
  // Closes the socket with 1000; nothing is reported from here on.
  void stop();

  bool isReady() const { return ready_; }
  bool isGeminiLive() const { return gemini_; }
  bool hasSocket() const { return socket_ != nullptr; }

 private:
  RealtimeProviderSession(EventLoop& loop, std::shared_ptr<net::WebSocketConnector> sockets);
  void receive(const net::WebSocket* socket, Bytes message);
  Task<void> drain();
  Task<void> handle(Json message);
  Task<void> markReady();
  Task<void> lost(const net::WebSocket* socket, std::string why);

  EventLoop& loop_;
  std::shared_ptr<net::WebSocketConnector> sockets_;
  std::shared_ptr<net::WebSocket> socket_;
  std::optional<HostThirdPartyVoiceRuntimeConfig> config_;
  std::string instructions_;
  bool offerTools_ = false;
  bool gemini_ = false;
  bool stopped_ = false;
  bool ready_ = false;
  bool emittedReady_ = false;
  bool retriedGeminiFallbackModel_ = false;
  std::deque<Json> inbox_;
  bool draining_ = false;
};

}  // namespace hx
