#include "tests/support/relay/fake_websocket.h"

namespace hx::test {

void FakeConnection::deliver(const std::string& text) {
  auto socket = socket_.lock();
  if (ended || !socket || !socket->onMessage) return;
  const auto deliver = socket->onMessage;
  deliver(Bytes(text.begin(), text.end()), true);
}

void FakeConnection::end(const std::string& why) {
  if (ended) return;
  ended = true;
  auto socket = socket_.lock();
  loop_->post([socket, why] {
    if (socket && socket->onClose) {
      const auto report = socket->onClose;
      report(why);
    }
  });
}

bool FakeConnection::answerPing(bool answered) {
  if (pings_.empty()) return false;
  auto callback = std::move(pings_.front());
  pings_.pop_front();
  if (callback) callback(answered);
  return true;
}

void FakeConnection::completeWrites(bool written) {
  auto held = std::exchange(heldWrites_, {});
  for (auto& done : held) {
    if (done) done(written);
  }
}

Json FakeConnection::sentJson(std::size_t i) const {
  const Bytes& bytes = sent.at(i);
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<Json> FakeConnection::sentOfType(const std::string& type) const {
  std::vector<Json> out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Json json = sentJson(i);
    if (json.value("type", "") == type) out.push_back(std::move(json));
  }
  return out;
}

void FakeWebSocket::send(Bytes message, std::function<void(bool)> done) {
  if (connection_->ended) {
    loop_.post([done = std::move(done)] {
      if (done) done(false);
    });
    return;
  }
  connection_->sent.push_back(std::move(message));
  connection_->sentAsText.push_back(false);
  if (connection_->holdWrites) {
    connection_->heldWrites_.push_back(std::move(done));
  } else {
    loop_.post([done = std::move(done)] {
      if (done) done(true);
    });
  }
}

void FakeWebSocket::ping(std::function<void(bool)> answered) {
  if (connection_->ended) {
    loop_.post([answered = std::move(answered)] {
      if (answered) answered(false);
    });
    return;
  }
  if (connection_->autoPong) {
    loop_.post([answered = std::move(answered)] {
      if (answered) answered(true);
    });
    return;
  }
  connection_->pings_.push_back(std::move(answered));
}

void FakeWebSocket::close(std::uint16_t code) {
  if (connection_->ended) return;
  connection_->closeCode = code;
  connection_->end("closed with code " + std::to_string(code));
}

void FakeWebSocket::sendText(std::string message, std::function<void(bool)> done) {
  send(Bytes(message.begin(), message.end()), std::move(done));
  if (!connection_->sentAsText.empty() && !connection_->ended) connection_->sentAsText.back() = true;
}

std::shared_ptr<net::WebSocket> FakeWebSocketConnector::connect(const std::string& url,
                                                                const net::WebSocketHeaders& headers) {
  auto connection = std::make_shared<FakeConnection>();
  connection->url = url;
  connection->headers = headers;
  connection->autoPong = autoPong;
  connection->loop_ = &loop_;
  auto socket = std::make_shared<FakeWebSocket>(loop_, connection);
  connection->socket_ = socket;
  connections_.push_back(connection);
  connectTimes_.push_back(loop_.now());
  return socket;
}

class FakePathMonitors::Monitor final : public net::PathMonitor {
 public:
  explicit Monitor(FakePathMonitors& owner) : owner_(owner) {}
  void start(std::function<void(const net::NetworkPath&)> onUpdate) override {
    listener_ = std::make_shared<std::function<void(const net::NetworkPath&)>>(std::move(onUpdate));
    owner_.listeners_.push_back(listener_);
  }

 private:
  FakePathMonitors& owner_;
  std::shared_ptr<std::function<void(const net::NetworkPath&)>> listener_;
};

net::PathMonitorFactory FakePathMonitors::factory() {
  return [this](const std::string&) -> std::unique_ptr<net::PathMonitor> {
    return std::make_unique<Monitor>(*this);
  };
}

void FakePathMonitors::report(const net::NetworkPath& path) {
  for (const auto& weak : listeners_) {
    if (auto listener = weak.lock(); listener && *listener) (*listener)(path);
  }
}

std::size_t FakePathMonitors::live() const {
  std::size_t n = 0;
  for (const auto& weak : listeners_) n += weak.expired() ? 0 : 1;
  return n;
}

}  // namespace hx::test
