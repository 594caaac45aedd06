#include "tests/host/codex/support/scripted_websocket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/codex/shared/codex_unix_websocket_client.h"

namespace hx::test {

namespace {

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void writeAllOrThrow(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("scripted server: write failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ScriptedWebSocketServer::ScriptedWebSocketServer(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("scripted server: cannot listen on " + path_.string());
  }
}

ScriptedWebSocketServer::~ScriptedWebSocketServer() {
  if (connection_ >= 0) ::close(connection_);
  ::close(listener_);
  std::filesystem::remove(path_);
}

int ScriptedWebSocketServer::acceptOne() {
  if (connection_ >= 0) ::close(connection_);
  received_ = {};
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_;
}

std::string ScriptedWebSocketServer::upgradeResponse(const std::string& request) {
  const std::string marker = "Sec-WebSocket-Key: ";
  const auto at = request.find(marker);
  const auto end = request.find("\r\n", at);
  const std::string key = request.substr(at + marker.size(), end - at - marker.size());
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         CodexUnixWebSocketClient::expectedAccept(key) + "\r\n\r\n";
}

std::future<std::string> ScriptedWebSocketServer::serveUpgrade(std::optional<std::string> response, Bytes extra) {
  return std::async(std::launch::async, [this, response = std::move(response), extra = std::move(extra)] {
    const int fd = acceptOne();
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      char chunk[1024];
      if (!waitReadable(fd, std::chrono::seconds(5))) return request;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return request;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::string answer = response ? *response : upgradeResponse(request);
    answer.append(extra.begin(), extra.end());
    writeAllOrThrow(fd, ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    return request;
  });
}

void ScriptedWebSocketServer::acceptSilently() { acceptOne(); }

void ScriptedWebSocketServer::sendRaw(ByteView bytes) { writeAllOrThrow(connection_, bytes); }

void ScriptedWebSocketServer::sendFrame(CodexWebSocketOpcode opcode, ByteView payload, bool fin) {
  sendRaw(CodexWebSocketFrameCodec::encode(opcode, payload, fin, false));
}

std::optional<CodexWebSocketFrame> ScriptedWebSocketServer::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto frame = CodexWebSocketFrameCodec::decode(received_)) return frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(connection_, left)) return std::nullopt;
    std::uint8_t chunk[65536];
    const ssize_t n = ::read(connection_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    received_.append(ByteView(chunk, static_cast<std::size_t>(n)));
  }
}

bool ScriptedWebSocketServer::clientClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(connection_, left)) return false;
    std::uint8_t chunk[65536];
    const ssize_t n = ::read(connection_, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    received_.append(ByteView(chunk, static_cast<std::size_t>(n)));
  }
}

void ScriptedWebSocketServer::dropConnection() {
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
}

}  // namespace hx::test
