#include "host/codex/server/codex_unix_websocket_connection.h"

#include <thread>
#include <utility>

namespace hx {

Task<std::shared_ptr<CodexUnixWebSocketConnection>> CodexUnixWebSocketConnection::connect(EventLoop& loop,
                                                                                       std::string socketPath,
                                                                                       double timeout) {
  Completion<std::shared_ptr<CodexUnixWebSocketClient>> connected;
  std::thread([connected, socketPath = std::move(socketPath), timeout]() mutable {
    try {
      connected.resolve(CodexUnixWebSocketClient::connect(socketPath, CodexUnixWebSocketClient::defaultRequestPath,
                                                          timeout, kPingInterval));
    } catch (...) {
      connected.fail(std::current_exception());
    }
  }).detach();
  auto client = co_await connected;
  std::shared_ptr<CodexUnixWebSocketConnection> connection(new CodexUnixWebSocketConnection(loop, std::move(client)));
  connection->start();
  co_return connection;
}

CodexUnixWebSocketConnection::CodexUnixWebSocketConnection(
    EventLoop& loop, std::shared_ptr<CodexUnixWebSocketClient> client)
    : loop_(loop),
      client_(std::move(client)),
      readerLink_(std::make_shared<ReaderLink>(loop)),
      session_(loop, RPCFraming::webSocket, *this) {}

CodexUnixWebSocketConnection::~CodexUnixWebSocketConnection() {
  readerLink_->shut();
  close();
}

void CodexUnixWebSocketConnection::start() {
  const std::weak_ptr<CodexUnixWebSocketConnection> weak = weak_from_this();
  const auto link = readerLink_;
  // Both run on the client's threads: parse there, act on the loop.
  client_->onTextMessage = [weak, link](Bytes payload) {
    Json message = Json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return;
    link->post([weak, message = std::move(message)]() mutable {
      if (auto self = weak.lock()) self->session_.handle(std::move(message));
    });
  };
  client_->onClose = [weak, link] {
    link->post([weak] {
      if (auto self = weak.lock()) self->handleSocketClosed();
    });
  };
  session_.setWriter(std::make_unique<SerialWriter>([client = client_](const std::string& text) {
    client->sendText(std::string_view(text));
  }));
  client_->start();
}

void CodexUnixWebSocketConnection::handleSocketClosed() {
  if (session_.finish("Codex disconnected") && onClose) onClose();
}

bool CodexUnixWebSocketConnection::isAlive() const { return !session_.closed() && client_->isOpen(); }

Task<RPCObject> CodexUnixWebSocketConnection::call(std::string method, RPCObject params) {
  return session_.call(std::move(method), std::move(params));
}

void CodexUnixWebSocketConnection::respond(const RPCValue& id, const RPCObject& result) {
  session_.respond(id, result);
}

void CodexUnixWebSocketConnection::respondError(const RPCValue& id, std::int64_t code, const std::string& message) {
  session_.respondError(id, code, message);
}

void CodexUnixWebSocketConnection::close() {
  session_.finish("Codex connection closed");
  session_.stopWriting();
  client_->close(true);
}

}  // namespace hx
