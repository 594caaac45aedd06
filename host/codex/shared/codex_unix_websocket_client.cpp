#include "host/codex/shared/codex_unix_websocket_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/base64.h"
#include "core/codec/unicode_text.h"
#include "core/trust/crypto.h"
#include "core/base/random.h"

namespace hx {

namespace {

constexpr std::size_t kHandshakeChunk = 4096;
constexpr std::size_t kResponseHeaderLimit = 65536;
constexpr std::size_t kReadChunk = 65536;

std::int64_t continuousNanos() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void setTimeout(int fd, int option, double seconds) {
  timeval value{};
  if (std::isfinite(seconds) && seconds > 0) {
    // A time-out past a day is as good as none; the cap keeps the cast defined.
    const double capped = std::min(seconds, 86400.0);
    value.tv_sec = static_cast<time_t>(capped);
    value.tv_usec = static_cast<suseconds_t>((capped - std::floor(capped)) * 1'000'000);
  }
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Writes every byte; the socket never raises SIGPIPE. Returns 0 or the errno
// of the failed write, and how many bytes went out.
int sendAll(int fd, ByteView bytes, std::size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The leftover bytes after the response header, or a handshakeFailed error.
Bytes performHandshake(int fd, std::string_view requestPath) {
  const std::string key = CodexUnixWebSocketClient::makeHandshakeKey();
  const std::string request = CodexUnixWebSocketClient::handshakeRequest(requestPath, key);
  std::size_t sent = 0;
  if (const int error = sendAll(fd, bytesOf(request), sent); error != 0) {
    throw CodexUnixWebSocketError::writeFailed(error);
  }

  std::string response;
  std::size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    char chunk[kHandshakeChunk];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0)
      throw CodexUnixWebSocketError::handshakeFailed(
          "The other end closed the connection before the handshake finished");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CodexUnixWebSocketError::handshakeFailed(
          "Couldn't read the handshake response (errno " + std::to_string(errno) + ")");
    }
    response.append(chunk, static_cast<std::size_t>(n));
    if (response.size() > kResponseHeaderLimit)
      throw CodexUnixWebSocketError::handshakeFailed("The response header is too long");
    headerEnd = response.find("\r\n\r\n");
  }
  CodexUnixWebSocketClient::checkHandshakeResponse(std::string_view(response).substr(0, headerEnd),
                                                   CodexUnixWebSocketClient::expectedAccept(key));
  const auto* rest = reinterpret_cast<const std::uint8_t*>(response.data()) + headerEnd + 4;
  return Bytes(rest, reinterpret_cast<const std::uint8_t*>(response.data()) + response.size());
}

}  // namespace

// The connected descriptor. Whoever uses it (the read loop, a writer) holds a
// reference, so the number is closed only when nobody can still read or
// write it: a close elsewhere only shuts the socket down.
struct CodexUnixWebSocketClient::Socket {
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;
};

// The ping timer: a thread that waits one interval at a time until stopped.
struct CodexUnixWebSocketClient::Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
};

CodexUnixWebSocketClient::CodexUnixWebSocketClient(std::string socketPath, double pingIntervalSeconds)
    : monotonicNanos(continuousNanos),
      socketPath_(std::move(socketPath)),
      pingIntervalSeconds_(pingIntervalSeconds),
      lastPongNanos_(continuousNanos()) {}

std::shared_ptr<CodexUnixWebSocketClient> CodexUnixWebSocketClient::connect(const std::string& socketPath,
                                                                            std::string_view requestPath,
                                                                            double timeout,
                                                                            double pingIntervalSeconds) {
  std::shared_ptr<CodexUnixWebSocketClient> client(new CodexUnixWebSocketClient(socketPath, pingIntervalSeconds));
  if (socketPath.empty() || socketPath.size() > maxSocketPathBytes) {
    throw CodexUnixWebSocketError::invalidSocketPath(socketPath);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw CodexUnixWebSocketError::connectFailed(errno);
  auto socket = std::make_shared<Socket>(fd);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  setTimeout(fd, SO_RCVTIMEO, timeout);
  setTimeout(fd, SO_SNDTIMEO, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw CodexUnixWebSocketError::connectFailed(errno);
  }

  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    throw CodexUnixWebSocketError::peerIdentityUnavailable(errno);
  }
  if (peer.uid != ::geteuid()) throw CodexUnixWebSocketError::peerUIDMismatch(::geteuid(), peer.uid);

  Bytes leftover = performHandshake(fd, requestPath);
  // From here on only the watchdog judges liveness; sends keep their limit.
  setTimeout(fd, SO_RCVTIMEO, 0);
  client->socket_ = std::move(socket);
  client->leftoverAfterHandshake_ = std::move(leftover);
  return client;
}

bool CodexUnixWebSocketClient::probe(const std::string& socketPath, double timeout) {
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) != 0) return false;
  try {
    connect(socketPath, defaultRequestPath, timeout, 0)->close(true);
    return true;
  } catch (const CodexUnixWebSocketError&) {
    return false;
  }
}

CodexUnixWebSocketClient::~CodexUnixWebSocketClient() { close(true); }

std::string CodexUnixWebSocketClient::makeHandshakeKey() { return base64Encode(randomBytes(16)); }

std::string CodexUnixWebSocketClient::expectedAccept(std::string_view key) {
  const std::string text = std::string(key) + std::string(handshakeGUID);
  return base64Encode(crypto::sha1(bytesOf(text)));
}

std::string CodexUnixWebSocketClient::handshakeRequest(std::string_view requestPath, std::string_view key) {
  const std::vector<std::string> lines = {
      "GET " + std::string(requestPath) + " HTTP/1.1",
      "Host: localhost",
      "Upgrade: websocket",
      "Connection: Upgrade",
      "Sec-WebSocket-Key: " + std::string(key),
      "Sec-WebSocket-Version: 13",
      "",
      "",
  };
  std::string request;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) request += "\r\n";
    request += lines[i];
  }
  return request;
}

void CodexUnixWebSocketClient::checkHandshakeResponse(std::string_view header, std::string_view expectedAcceptValue) {
  if (!Unicode::isValidUtf8(header))
    throw CodexUnixWebSocketError::handshakeFailed("Couldn't decode the HTTP response header");
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = header.find("\r\n", start);
    lines.push_back(header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const std::string_view status = lines.empty() ? std::string_view{} : lines.front();
  if (status.find(" 101 ") == std::string_view::npos) {
    throw CodexUnixWebSocketError::handshakeFailed("No 101 Switching Protocols: " +
                                                   std::string(status));
  }
  std::map<std::string, std::string> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    fields[lowerAscii(Unicode::trimWhitespaceAndNewlines(lines[i].substr(0, colon)))] =
        std::string(Unicode::trimWhitespaceAndNewlines(lines[i].substr(colon + 1)));
  }
  const auto upgrade = fields.find("upgrade");
  if (upgrade == fields.end() || lowerAscii(upgrade->second) != "websocket") {
    throw CodexUnixWebSocketError::handshakeFailed("Missing Upgrade: websocket");
  }
  const auto accept = fields.find("sec-websocket-accept");
  if (accept == fields.end() || accept->second != expectedAcceptValue) {
    throw CodexUnixWebSocketError::handshakeFailed("Sec-WebSocket-Accept does not match");
  }
}

double CodexUnixWebSocketClient::effectivePingInterval(double configured) { return std::max(configured, 1.0); }

void CodexUnixWebSocketClient::start() {
  std::shared_ptr<Socket> socket;
  Bytes leftover;
  std::shared_ptr<Watchdog> watchdog;
  {
    std::lock_guard lock(fdLock_);
    if (started_ || closed_) return;
    started_ = true;
    socket = socket_;
    leftover = std::exchange(leftoverAfterHandshake_, {});
    if (pingIntervalSeconds_ > 0) {
      watchdog_ = std::make_shared<Watchdog>();
      watchdog = watchdog_;
      lastPongNanos_ = monotonicNanos();
    }
  }
  if (!socket) return;
  // The read loop keeps the client alive until it has closed it itself.
  std::thread([self = shared_from_this(), socket, leftover = std::move(leftover)]() mutable {
    self->readLoop(std::move(socket), std::move(leftover));
  }).detach();
  if (!watchdog) return;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(effectivePingInterval(pingIntervalSeconds_)));
  std::thread([weak = weak_from_this(), watchdog, interval] {
    auto deadline = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(watchdog->mutex);
    while (!watchdog->wake.wait_until(lock, deadline, [&] { return watchdog->stopped; })) {
      deadline += interval;
      lock.unlock();
      if (auto self = weak.lock()) {
        self->pingTick();
      } else {
        return;
      }
      lock.lock();
    }
  }).detach();
}

void CodexUnixWebSocketClient::markAlive() {
  std::lock_guard lock(fdLock_);
  lastPongNanos_ = monotonicNanos();
}

void CodexUnixWebSocketClient::pingTick() {
  const double interval = effectivePingInterval(pingIntervalSeconds_);
  const auto pongTimeout = static_cast<std::int64_t>(3 * interval * 1e9);
  std::int64_t lastPong = 0;
  {
    std::lock_guard lock(fdLock_);
    lastPong = lastPongNanos_;
  }
  const std::int64_t now = monotonicNanos();
  if (now > lastPong && now - lastPong > pongTimeout) {
    close(false);
    return;
  }
  try {
    sendPing({});
  } catch (const CodexUnixWebSocketError&) {
    close(false);
  }
}

void CodexUnixWebSocketClient::readLoop(std::shared_ptr<Socket> socket, Bytes leftover) {
  CodexWebSocketReceiveBuffer buffer;
  CodexWebSocketMessageAssembler assembler;
  buffer.append(leftover);
  bool reading = buffer.empty() || drain(buffer, assembler);
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (reading) {
    const ssize_t n = ::read(socket->fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(ByteView(chunk.data(), static_cast<std::size_t>(n)));
    reading = drain(buffer, assembler);
  }
  close(false);
}

bool CodexUnixWebSocketClient::drain(CodexWebSocketReceiveBuffer& buffer,
                                     CodexWebSocketMessageAssembler& assembler) {
  for (;;) {
    std::optional<CodexWebSocketEvent> event;
    try {
      auto frame = CodexWebSocketFrameCodec::decode(buffer);
      if (!frame) return true;
      event = assembler.process(std::move(*frame));
    } catch (const CodexUnixWebSocketError&) {
      return false;
    }
    if (!event) continue;
    switch (event->kind) {
      case CodexWebSocketEvent::Kind::text:
      case CodexWebSocketEvent::Kind::binary:
        markAlive();
        if (onTextMessage) onTextMessage(std::move(event->payload));
        break;
      case CodexWebSocketEvent::Kind::ping:
        try {
          const Bytes pong = CodexWebSocketFrameCodec::encode(CodexWebSocketOpcode::pong, event->payload, true, true);
          writeFrame(pong);
        } catch (const CodexUnixWebSocketError&) {
          // A pong that cannot go out is not worth ending the read loop for;
          // the watchdog or the next read tells whether the peer is gone.
        }
        break;
      case CodexWebSocketEvent::Kind::pong:
        markAlive();
        break;
      case CodexWebSocketEvent::Kind::close:
        return false;
    }
  }
}

void CodexUnixWebSocketClient::sendText(ByteView payload) {
  writeFrame(CodexWebSocketFrameCodec::encode(CodexWebSocketOpcode::text, payload, true, true));
}

void CodexUnixWebSocketClient::sendText(std::string_view text) { sendText(bytesOf(text)); }

void CodexUnixWebSocketClient::sendPing(ByteView payload) {
  writeFrame(CodexWebSocketFrameCodec::encode(CodexWebSocketOpcode::ping, payload, true, true));
}

void CodexUnixWebSocketClient::writeFrame(const Bytes& frame) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(fdLock_);
    if (closed_ || !socket_) throw CodexUnixWebSocketError::closed();
    socket = socket_;
  }
  std::unique_lock writeLock(writeLock_);
  {
    std::lock_guard lock(fdLock_);
    if (closed_ || socket_ != socket) throw CodexUnixWebSocketError::closed();
  }
  std::size_t sent = 0;
  if (const int error = sendAll(socket->fd, frame, sent); error != 0) {
    // The peer has seen the front of a frame whose rest never comes; every
    // later frame would be read as part of it.
    if (sent > 0) closeConnection(false, true);
    throw CodexUnixWebSocketError::writeFailed(error);
  }
}

void CodexUnixWebSocketClient::close(bool sendCloseFrame) { closeConnection(sendCloseFrame, false); }

void CodexUnixWebSocketClient::closeConnection(bool sendCloseFrame, bool holdingWriteLock) {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<Watchdog> watchdog;
  bool wasStarted = false;
  {
    std::lock_guard lock(fdLock_);
    if (closed_) return;
    closed_ = true;
    watchdog = std::exchange(watchdog_, nullptr);
    socket = std::exchange(socket_, nullptr);
    wasStarted = started_;
  }
  if (watchdog) watchdog->stop();
  if (socket) {
    if (sendCloseFrame && !holdingWriteLock) {
      try {
        const Bytes frame = CodexWebSocketFrameCodec::encode(CodexWebSocketOpcode::close, {}, true, true);
        std::lock_guard writeLock(writeLock_);
        std::size_t sent = 0;
        sendAll(socket->fd, frame, sent);
      } catch (const CodexUnixWebSocketError&) {
        // Closing goes on without the frame.
      }
    }
    ::shutdown(socket->fd, SHUT_RDWR);
  }
  if (wasStarted && onClose) onClose();
}

bool CodexUnixWebSocketClient::isOpen() const {
  std::lock_guard lock(fdLock_);
  return !closed_ && socket_ != nullptr;
}

}  // namespace hx
