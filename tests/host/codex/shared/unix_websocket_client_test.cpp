#include "host/codex/shared/codex_unix_websocket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/codex/support/scripted_websocket_server.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using namespace std::chrono_literals;
using Op = CodexWebSocketOpcode;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What a started client delivered, gathered from its threads.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> messages;
  int closes = 0;

  void attach(CodexUnixWebSocketClient& client) {
    client.onTextMessage = [this](Bytes message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
      changed.notify_all();
    };
    client.onClose = [this] {
      std::lock_guard lock(mutex);
      ++closes;
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return messages.size() >= count; });
  }
  bool waitClosed() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return closes > 0; });
  }
};

template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const CodexUnixWebSocketError& e) {
    return e.what();
  }
  return "";
}

class WebSocketClientTest : public testing::Test {
 protected:
  std::shared_ptr<CodexUnixWebSocketClient> connect(double timeout = 3.0) {
    auto upgrade = server.serveUpgrade();
    auto client = CodexUnixWebSocketClient::connect(server.path(), "/rpc", timeout, 0);
    upgrade.get();
    return client;
  }

  test::TempFolder folder;
  test::ScriptedWebSocketServer server{folder / "s.sock"};
};

TEST_F(WebSocketClientTest, SocketPathLimits) {
  EXPECT_EQ(errorText([] { CodexUnixWebSocketClient::connect(""); }), "Invalid Unix socket path: ");
  const std::string tooLong = "/" + std::string(103, 'a');
  EXPECT_EQ(errorText([&] { CodexUnixWebSocketClient::connect(tooLong); }), "Invalid Unix socket path: " + tooLong);
  // 103 bytes pass the check and fail only to connect.
  const std::string longest = "/" + std::string(102, 'a');
  EXPECT_EQ(errorText([&] { CodexUnixWebSocketClient::connect(longest); }), "Couldn't connect to the shared Codex socket (errno 2)");
}

TEST_F(WebSocketClientTest, UpgradeRequestAndPathWithHandshake) {
  auto upgrade = server.serveUpgrade();
  auto client = CodexUnixWebSocketClient::connect(server.path(), "/rpc", 3.0, 0);
  const std::string request = upgrade.get();
  EXPECT_EQ(request.rfind("GET /rpc HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", 0), 0u);
  EXPECT_TRUE(client->isOpen());
}

TEST_F(WebSocketClientTest, RefusedUpgrades) {
  struct Case {
    std::string response;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "WebSocket handshake failed: No 101 Switching Protocols: HTTP/1.1 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: wrong\r\n\r\n",
       "WebSocket handshake failed: Sec-WebSocket-Accept does not match"},
      {"HTTP/1.1 101 Switching", "WebSocket handshake failed: The other end closed the connection before the handshake finished"},
  };
  for (const auto& c : cases) {
    auto upgrade = server.serveUpgrade(c.response);
    std::thread closer([&] {
      upgrade.wait();
      server.dropConnection();
    });
    EXPECT_EQ(errorText([&] { CodexUnixWebSocketClient::connect(server.path(), "/rpc", 3.0, 0); }), c.error);
    closer.join();
  }
}

TEST_F(WebSocketClientTest, SilentServerTimesOutTheHandshake) {
  std::thread accepter([&] { server.acceptSilently(); });
  EXPECT_EQ(errorText([&] { CodexUnixWebSocketClient::connect(server.path(), "/rpc", 0.2, 0); }),
            "WebSocket handshake failed: Couldn't read the handshake response (errno " + std::to_string(EAGAIN) + ")");
  accepter.join();
}

TEST_F(WebSocketClientTest, FramesSentWithTheUpgradeComeFirst) {
  Bytes extra = CodexWebSocketFrameCodec::encode(Op::text, bytes("first"), true, false);
  const Bytes second = CodexWebSocketFrameCodec::encode(Op::binary, bytes("second"), true, false);
  extra.insert(extra.end(), second.begin(), second.end());
  auto upgrade = server.serveUpgrade(std::nullopt, extra);
  auto client = CodexUnixWebSocketClient::connect(server.path(), "/rpc", 3.0, 0);
  upgrade.get();
  Received received;
  received.attach(*client);
  client->start();
  server.sendFrame(Op::text, bytes("third"));
  ASSERT_TRUE(received.waitFor(3));
  EXPECT_EQ(received.messages, (std::vector<Bytes>{bytes("first"), bytes("second"), bytes("third")}));
  client->close(true);
}

TEST_F(WebSocketClientTest, SendsMaskedTextAndAnswersPings) {
  auto client = connect();
  Received received;
  received.attach(*client);
  client->start();
  client->sendText(std::string_view(R"({"id":1})"));
  auto frame = server.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (CodexWebSocketFrame{true, Op::text, bytes(R"({"id":1})")}));

  server.sendFrame(Op::ping, bytes("12345"));
  frame = server.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (CodexWebSocketFrame{true, Op::pong, bytes("12345")}));
  client->close(true);
}

TEST_F(WebSocketClientTest, ServerCloseEndsTheClientOnce) {
  auto client = connect();
  Received received;
  received.attach(*client);
  client->start();
  server.sendFrame(Op::close, {});
  ASSERT_TRUE(received.waitClosed());
  EXPECT_FALSE(client->isOpen());
  // No close frame goes back; the socket is just shut.
  EXPECT_TRUE(server.clientClosed());
  client->close(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.closes, 1);
  EXPECT_EQ(errorText([&] { client->sendText(std::string_view("x")); }), "The shared Codex WebSocket connection closed");
}

TEST_F(WebSocketClientTest, ProtocolErrorsFromTheServerEndTheConnection) {
  for (const Bytes& bad : {Bytes{0xC1, 0x00}, Bytes{0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0x01}}) {
    auto client = connect();
    Received received;
    received.attach(*client);
    client->start();
    server.sendRaw(bad);
    EXPECT_TRUE(received.waitClosed());
    EXPECT_TRUE(received.messages.empty());
  }
}

TEST_F(WebSocketClientTest, NeverStartedClientSendsACloseFrameWithoutCallback) {
  auto client = connect();
  Received received;
  received.attach(*client);
  client->close(true);
  const auto frame = server.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (CodexWebSocketFrame{true, Op::close, {}}));
  EXPECT_TRUE(server.clientClosed());
  client->start();
  EXPECT_EQ(received.closes, 0);
  EXPECT_FALSE(client->isOpen());
}

TEST_F(WebSocketClientTest, StartTwiceRunsOneReadLoop) {
  auto client = connect();
  Received received;
  received.attach(*client);
  client->start();
  client->start();
  server.sendFrame(Op::text, bytes("once"));
  ASSERT_TRUE(received.waitFor(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.messages.size(), 1u);
  client->close(false);
  EXPECT_EQ(received.closes, 1);
}

// A frame cut off by a failed write would make the server read every later
// frame as its rest: the client closes instead of writing on.
TEST_F(WebSocketClientTest, WriteFailingMidFrameClosesTheConnection) {
  auto client = connect(0.2);
  Received received;
  received.attach(*client);
  client->start();
  // The server reads nothing, so the socket buffers fill and the send times out.
  EXPECT_EQ(errorText([&] { client->sendText(Bytes(16'000'000, 'x')); }),
            "WebSocket write failed (errno " + std::to_string(EAGAIN) + ")");
  EXPECT_TRUE(received.waitClosed());
  EXPECT_FALSE(client->isOpen());
  EXPECT_EQ(errorText([&] { client->sendText(std::string_view("x")); }), "The shared Codex WebSocket connection closed");
}

TEST_F(WebSocketClientTest, WatchdogPingsThenDropsASilentPeer) {
  auto client = connect();
  std::atomic<std::int64_t> now{0};
  client->monotonicNanos = [&] { return now.load(); };
  Received received;
  received.attach(*client);
  client->start();
  EXPECT_EQ(CodexUnixWebSocketClient::effectivePingInterval(0.2), 1.0);
  EXPECT_EQ(CodexUnixWebSocketClient::effectivePingInterval(20), 20.0);

  // Interval 0 counts as 1 s for the watchdog's own step: silence up to
  // three intervals gets a ping, beyond that the connection is dropped.
  now = 3'000'000'000;
  client->pingTick();
  const auto ping = server.readFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, Op::ping);
  EXPECT_TRUE(ping->payload.empty());
  // A data message counts as a sign of life.
  server.sendFrame(Op::text, bytes("alive"));
  ASSERT_TRUE(received.waitFor(1));
  now = 6'000'000'000;
  client->pingTick();
  ASSERT_TRUE(server.readFrame());
  now = 6'000'000'001 + 3'000'000'000;
  client->pingTick();
  EXPECT_TRUE(received.waitClosed());
}

TEST_F(WebSocketClientTest, Probe) {
  EXPECT_FALSE(CodexUnixWebSocketClient::probe((folder / "missing.sock").string()));
  auto upgrade = server.serveUpgrade();
  EXPECT_TRUE(CodexUnixWebSocketClient::probe(server.path()));
  upgrade.get();
  // The probe closes at once with a close frame.
  const auto frame = server.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, Op::close);
  // A socket file with nobody listening.
  server.dropConnection();
  std::filesystem::path stale = folder / "stale.sock";
  {
    test::ScriptedWebSocketServer gone(stale);
    std::filesystem::rename(stale, folder / "kept.sock");
  }
  EXPECT_FALSE(CodexUnixWebSocketClient::probe((folder / "kept.sock").string()));
}

// The peer check refuses a socket served by another user's process. Needs
// root to start a listener under another uid.
TEST(WebSocketPeerCheckTest, OtherUsersSocketIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempFolder folder;
  const std::string path = (folder / "other.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The peer's credentials are those of the process when it listened.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0 || ::listen(fd, 1) != 0) {
      _exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    const int connection = ::accept(fd, nullptr, nullptr);
    char byte;
    (void)!::read(connection, &byte, 1);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(errorText([&] { CodexUnixWebSocketClient::connect(path); }),
            "The shared socket's process has the wrong UID (expected 0, got 65534)");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace hx
