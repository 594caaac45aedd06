// The connection through its own link, on virtual time: what the link hears
// and in which order around a loss, a stop from inside the link, a stop
// while an attempt runs, and messages arriving after the connection went.

#include "host/codex/broker/codex_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx {
namespace {

using test::FakeRPCTransport;
using TransportPtr = CodexConnection::TransportPtr;

class CodexConnectionTest : public testing::Test {
 protected:
  void SetUp() override { make(); }

  // A connection whose factory hands out fresh fakes, after `factoryDelay`
  // when one is set.
  void make() {
    CodexConnection::Options options;
    options.transportFactory = [this]() -> Task<TransportPtr> {
      ++attempts;
      if (factoryDelay) co_await sleepFor(loop, *factoryDelay);
      auto transport = std::make_shared<FakeRPCTransport>();
      made.push_back(transport);
      co_return transport;
    };
    connection = CodexConnection::create(
        loop, std::move(options),
        {.notification = [this](const std::string& method, const RPCObject&) { heard.push_back("note " + method); },
         .serverRequest = [this](const RPCValue&, const std::string& method,
                                 const RPCObject&) { heard.push_back("request " + method); },
         .connected = [this](const TransportPtr& transport) {
           heard.push_back(transport == connection->current() ? "connected" : "connected, not current");
         },
         .lost =
             [this] {
               heard.push_back("lost");
               if (stopWhenLost) connection->stop();
             },
         .needed = [this] { return needed; },
         .restored = [this]() -> Task<void> {
           heard.push_back("restored");
           co_return;
         }});
  }

  // Starts a caller of ensure(); its outcome lands in `got` or `cancelled`.
  void ensure() {
    spawn(loop, "ensure", [this]() -> Task<void> {
      try {
        got.push_back(co_await connection->ensure());
      } catch (const Cancelled&) {
        ++cancelled;
      }
    });
  }

  void endCurrent() {
    made.back()->alive = false;
    made.back()->onClose();
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  std::shared_ptr<CodexConnection> connection;
  std::vector<std::shared_ptr<FakeRPCTransport>> made;
  std::vector<TransportPtr> got;
  std::vector<std::string> heard;
  std::optional<Seconds> factoryDelay;
  int attempts = 0;
  int cancelled = 0;
  bool needed = true;
  bool stopWhenLost = false;
};

TEST_F(CodexConnectionTest, TheLinkHearsOfALossBeforeTheReconnectAndOfTheRestoreAfterIt) {
  struct Case {
    const char* name;
    bool stopWhenLost;
    bool needed;
    std::vector<std::string> heard;
    int attempts;
  };
  const Case cases[] = {
      {"needed", false, true, {"connected", "lost", "connected", "restored"}, 2},
      {"not needed", false, false, {"connected", "lost"}, 1},
      // A broker that stops on the loss's events must not be reconnected.
      {"stopped by the link", true, true, {"connected", "lost"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made.clear();
    heard.clear();
    attempts = 0;
    make();
    stopWhenLost = c.stopWhenLost;
    needed = c.needed;
    ensure();
    loop.runUntilIdle();
    endCurrent();
    loop.advance(Seconds(60));
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(connection->current() != nullptr, c.attempts == 2);
  }
}

TEST_F(CodexConnectionTest, StopWhileAnAttemptRunsCancelsItAndItsWaiters) {
  factoryDelay = Seconds(1);
  ensure();
  ensure();
  loop.runUntilIdle();
  connection->stop();
  loop.advance(Seconds(2));
  EXPECT_EQ(cancelled, 2);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(connection->current(), nullptr);
  EXPECT_TRUE(heard.empty());

  // The next caller connects afresh.
  EXPECT_TRUE(connection->isStopped());
  ensure();
  loop.advance(Seconds(2));
  EXPECT_FALSE(connection->isStopped());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(got[0], made[0]);
}

TEST_F(CodexConnectionTest, MessagesReachTheLinkInOrderAndNotOnceTheConnectionIsGone) {
  ensure();
  loop.runUntilIdle();
  const auto transport = made.back();
  transport->onNotification("turn/started", RPCObject{});
  transport->onServerRequest(RPCValue{Json(1)}, "item/tool/call", RPCObject{});
  transport->onNotification("turn/completed", RPCObject{});
  loop.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<std::string>{"connected", "note turn/started", "request item/tool/call",
                                             "note turn/completed"}));

  // Posted while the connection lived, run after it went.
  heard.clear();
  transport->onNotification("turn/started", RPCObject{});
  transport->onClose();
  connection.reset();
  loop.runUntilIdle();
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace hx
