#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/net/path_monitor.h"
#include "platform/net/websocket.h"
#include "platform/runtime/event_loop.h"

namespace hx::test {

class FakeWebSocket;

// The far end of one fake WebSocket, kept by the connector for the test: what
// the client wrote, and the means to answer as a server would. Everything
// runs on the loop's thread.
class FakeConnection {
 public:
  std::string url;
  net::WebSocketHeaders headers;
  // Messages the client wrote, in order (held writes included), and which
  // of them went as text.
  std::vector<Bytes> sent;
  std::vector<bool> sentAsText;
  // The code the client closed with; set once.
  std::optional<std::uint16_t> closeCode;
  // Whether the connection has ended (closed by the client or ended here).
  bool ended = false;
  // While set, writes stay pending until completeWrites().
  bool holdWrites = false;
  // While set, every ping is answered at once (from the loop).
  bool autoPong = false;

  // Server to client: a text message, or a JSON value as text.
  void deliver(const std::string& text);
  void deliver(const Json& json) { deliver(dumpJson(json)); }
  // Ends the connection from the server's side (a network failure).
  void end(const std::string& why = "connection lost");
  // Answers the oldest outstanding ping; false when there is none.
  bool answerPing(bool answered = true);
  std::size_t outstandingPings() const { return pings_.size(); }
  // Completes the writes held now (not those they start) with `written`.
  void completeWrites(bool written = true);

  // The i-th message the client wrote, parsed.
  Json sentJson(std::size_t i) const;
  // The messages the client wrote whose "type" is `type`.
  std::vector<Json> sentOfType(const std::string& type) const;

 private:
  friend class FakeWebSocket;
  friend class FakeWebSocketConnector;
  EventLoop* loop_ = nullptr;
  std::weak_ptr<FakeWebSocket> socket_;
  std::deque<std::function<void(bool)>> heldWrites_;
  std::deque<std::function<void(bool)>> pings_;
};

class FakeWebSocket final : public net::WebSocket {
 public:
  FakeWebSocket(EventLoop& loop, std::shared_ptr<FakeConnection> connection)
      : loop_(loop), connection_(std::move(connection)) {}

  void send(Bytes message, std::function<void(bool)> done) override;
  void sendText(std::string message, std::function<void(bool)> done) override;
  void ping(std::function<void(bool)> answered) override;
  void close(std::uint16_t code) override;

 private:
  EventLoop& loop_;
  std::shared_ptr<FakeConnection> connection_;
};

// Every connect() makes a FakeWebSocket whose far end the test finds here.
class FakeWebSocketConnector final : public net::WebSocketConnector {
 public:
  explicit FakeWebSocketConnector(EventLoop& loop) : loop_(loop) {}

  using net::WebSocketConnector::connect;
  std::shared_ptr<net::WebSocket> connect(const std::string& url,
                                          const net::WebSocketHeaders& headers) override;

  // Given to every new connection.
  bool autoPong = false;

  const std::vector<std::shared_ptr<FakeConnection>>& connections() const { return connections_; }
  FakeConnection& last() const { return *connections_.back(); }
  // Instants of the loop's clock at which each connect() came.
  const std::vector<MonotonicTime>& connectTimes() const { return connectTimes_; }

 private:
  EventLoop& loop_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  std::vector<MonotonicTime> connectTimes_;
};

// A path monitor that reports what the test sets.
class FakePathMonitors {
 public:
  net::PathMonitorFactory factory();
  // Delivers `path` to every started monitor that still exists.
  void report(const net::NetworkPath& path);
  std::size_t live() const;

 private:
  class Monitor;
  std::vector<std::weak_ptr<std::function<void(const net::NetworkPath&)>>> listeners_;
};

}  // namespace hx::test
