// The broker's connection through an injected transport factory, on virtual
// time: one shared attempt, the disconnect's events, the bounded reconnect
// schedule and the refusal of server requests nobody handles.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_server_version.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using TransportPtr = std::shared_ptr<CodexRPCTransport>;

// A transport the test ends by hand; it records what the broker sends.
class FakeTransport final : public CodexRPCTransport {
 public:
  explicit FakeTransport(bool shared = false) : shared_(shared) {}
  bool isAlive() const override { return alive; }
  bool isShared() const override { return shared_; }
  std::optional<std::string> serverUserAgent() const override { return std::nullopt; }
  Task<RPCObject> call(std::string method, RPCObject) override {
    calls.push_back(method);
    co_return RPCObject{};
  }
  void respond(const RPCValue&, const RPCObject&) override {}
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message) override {
    errors.push_back(Json{{"id", id.value}, {"error", Json{{"code", code}, {"message", message}}}});
  }
  void close() override {
    alive = false;
    ++closes;
  }
  // The connection ends under the transport.
  void end() {
    alive = false;
    if (onClose) onClose();
  }

  bool alive = true;
  int closes = 0;
  std::vector<std::string> calls;
  std::vector<Json> errors;

 private:
  bool shared_;
};

std::string eventLine(const Broker::Event& event) {
  if (const auto* e = std::get_if<Broker::TraceUpdated>(&event)) {
    return "traceUpdated " + e->threadID +
           (e->trace.turnStatus == ChatTraceStepStatus::interrupted ? " interrupted" : " not interrupted");
  }
  if (const auto* e = std::get_if<Broker::TurnCompleted>(&event)) {
    return "turnCompleted " + e->threadID + " " + e->turnID + " " + e->status +
           (e->settings && !e->settings->activeTurnID ? " idle" : " busy");
  }
  if (const auto* e = std::get_if<Broker::Notice>(&event)) return "notice " + e->threadID + " " + e->text;
  if (const auto* e = std::get_if<Broker::SideReply>(&event)) {
    return "sideReply " + e->parentThreadID + " " + e->reply.sideThreadID + " " + e->reply.answer + " " +
           e->reply.error.value_or("-");
  }
  if (const auto* e = std::get_if<Broker::ApprovalClosed>(&event)) return "approvalClosed " + e->threadID;
  return "other";
}

class HostCodexBrokerConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    Broker::Options options;
    options.transportFactory = [this]() -> Task<TransportPtr> {
      attemptTimes.push_back(toSeconds(loop.now() - start));
      if (failFactory) throw StudioLaunchError(StudioLaunchError::Kind::launch);
      auto transport = std::make_shared<FakeTransport>(sharedTransports);
      made.push_back(transport);
      co_return transport;
    };
    broker = Broker::create(loop, std::move(options));
    broker->onEvent = [this](Broker::Event event) { events.push_back(eventLine(event)); };
  }

  TransportPtr connect() {
    TransportPtr result;
    spawn(loop, "connect", [&]() -> Task<void> { result = co_await broker->ensureConnection(); });
    loop.runUntilIdle();
    return result;
  }

  // Ends the current transport and lets its onClose job run.
  void endCurrent() {
    made.back()->end();
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  MonotonicTime start = loop.now();
  std::shared_ptr<Broker> broker;
  std::vector<std::shared_ptr<FakeTransport>> made;
  std::vector<double> attemptTimes;
  std::vector<std::string> events;
  bool failFactory = false;
  bool sharedTransports = false;
};

TEST_F(HostCodexBrokerConnectionTest, CallersAtOnceShareOneAttemptAndNoHandshakeIsSent) {
  std::vector<TransportPtr> got(3);
  for (auto& slot : got) {
    spawn(loop, "connect", [&]() -> Task<void> { slot = co_await broker->ensureConnection(); });
  }
  loop.runUntilIdle();
  ASSERT_EQ(made.size(), 1u);
  for (const auto& transport : got) EXPECT_EQ(transport, made[0]);
  EXPECT_EQ(brokerConnection(*broker).current(), made[0]);
  EXPECT_TRUE(made[0]->calls.empty()) << "the factory's transport comes ready: no \"initialize\"";
  // Alive: the next caller gets it without a new attempt.
  EXPECT_EQ(connect(), made[0]);
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(HostCodexBrokerConnectionTest, AFailedAttemptFailsEveryWaiterAndTheNextCallTriesAgain) {
  failFactory = true;
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    spawn(loop, "connect", [&]() -> Task<void> {
      try {
        co_await broker->ensureConnection();
      } catch (const StudioLaunchError& error) {
        if (error.kind() == StudioLaunchError::Kind::launch) ++failures;
      }
    });
  }
  loop.runUntilIdle();
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(attemptTimes.size(), 1u);
  failFactory = false;
  EXPECT_NE(connect(), nullptr);
  EXPECT_EQ(attemptTimes.size(), 2u);
}

TEST_F(HostCodexBrokerConnectionTest, DisconnectEndsTurnsStreamingSideChatsAndApprovals) {
  connect();
  // A running turn with a running trace, one whose trace already completed,
  // and an idle thread.
  Broker::ThreadState& running = brokerThreads(*broker).state("t1", "/w");
  running.activeTurnID = "turn-1";
  running.settings.activeTurnID = "turn-1";
  running.subscribed = true;
  running.currentTrace("turn-1", 1000).turnStatus = ChatTraceStepStatus::running;
  Broker::ThreadState& settled = brokerThreads(*broker).state("t2");
  settled.activeTurnID = "turn-2";
  settled.currentTrace("turn-2", 1000).turnStatus = ChatTraceStepStatus::completed;
  brokerThreads(*broker).state("t3");
  brokerThreads(*broker).sideChats()["side-a"] = Broker::SideChatState{
      .parentThreadID = "t1", .sideThreadID = "side-a", .question = "q", .answer = "half", .isStreaming = true};
  brokerThreads(*broker).sideChats()["side-b"] = Broker::SideChatState{
      .parentThreadID = "t1", .sideThreadID = "side-b", .question = "q2", .answer = "done", .isStreaming = false};
  const Uuid approval = Uuid::random();
  brokerApprovals(*broker).records().tryEmplace(approval,
                                                Broker::PendingApprovalRecord{.id = approval, .threadID = "t1"});

  endCurrent();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "traceUpdated t1 interrupted",
                        "turnCompleted t1 turn-1 interrupted idle",
                        "notice t1 Codex disconnected. Reconnecting.",
                        "turnCompleted t2 turn-2 interrupted idle",
                        "notice t2 Codex disconnected. Reconnecting.",
                        "sideReply t1 side-a half Codex disconnected",
                        "approvalClosed t1",
                    }));
  EXPECT_EQ(brokerConnection(*broker).current(), nullptr);
  EXPECT_FALSE(broker->threads().find("t1")->subscribed);
  EXPECT_TRUE(broker->runningThreadIDs().empty());
  EXPECT_TRUE(brokerThreads(*broker).sideChats().contains("side-b"));
  EXPECT_EQ(brokerApprovals(*broker).records().size(), 0u);
}

TEST_F(HostCodexBrokerConnectionTest, ReconnectAttemptsFollowTheDelaysThenStop) {
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  ASSERT_EQ(made.size(), 1u);
  failFactory = true;
  attemptTimes.clear();
  start = loop.now();
  endCurrent();
  loop.advance(Seconds(60));
  ASSERT_EQ(attemptTimes.size(), 6u);
  const double expected[] = {0.35, 1.15, 2.65, 5.15, 9.15, 15.15};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(attemptTimes[i], expected[i], 1e-6) << "attempt " << i + 1;
}

TEST_F(HostCodexBrokerConnectionTest, NothingNeededNoReconnect) {
  connect();
  attemptTimes.clear();
  endCurrent();
  loop.advance(Seconds(60));
  EXPECT_TRUE(attemptTimes.empty());
}

TEST_F(HostCodexBrokerConnectionTest, ReconnectSucceedsAndStops) {
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  attemptTimes.clear();
  start = loop.now();
  endCurrent();
  loop.advance(Seconds(60));
  EXPECT_EQ(attemptTimes.size(), 1u);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(brokerConnection(*broker).current(), made[1]);
}

TEST_F(HostCodexBrokerConnectionTest, ASecondDisconnectRestartsTheSchedule) {
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  failFactory = true;
  attemptTimes.clear();
  start = loop.now();
  endCurrent();
  loop.advance(Seconds(0.5));  // the first attempt (0.35 s) failed
  // Another operation connects, and that connection ends too at 1.0 s.
  failFactory = false;
  loop.advance(Seconds(0.5));
  ASSERT_NE(connect(), nullptr);
  failFactory = true;
  endCurrent();
  loop.advance(Seconds(60));
  const std::vector<double> expected = {0.35, 1.0, 1.35, 2.15, 3.65, 6.15, 10.15, 16.15};
  ASSERT_EQ(attemptTimes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(attemptTimes[i], expected[i], 1e-6) << i;
}

TEST_F(HostCodexBrokerConnectionTest, AReplacedTransportsLateCloseIsIgnored) {
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  const auto old = made.back();
  old->alive = false;  // dead, but its onClose has not come yet
  const TransportPtr fresh = connect();
  ASSERT_NE(fresh, old);
  attemptTimes.clear();
  old->end();
  loop.advance(Seconds(60));
  EXPECT_EQ(brokerConnection(*broker).current(), fresh);
  EXPECT_TRUE(attemptTimes.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(HostCodexBrokerConnectionTest, TurningMonitoringOffKeepsTheConnection) {
  sharedTransports = true;
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(broker->isMonitoringSharedCatalog());
  broker->setCatalogMonitoring(false);
  loop.runUntilIdle();
  EXPECT_EQ(made[0]->closes, 0);
  EXPECT_EQ(brokerConnection(*broker).current(), made[0]);
  EXPECT_FALSE(broker->isMonitoringSharedCatalog());
}

TEST_F(HostCodexBrokerConnectionTest, StopClosesWithoutDisconnectAndBlocksReconnect) {
  broker->setCatalogMonitoring(true);
  loop.runUntilIdle();
  broker->stop();
  EXPECT_EQ(made[0]->closes, 1);
  attemptTimes.clear();
  made[0]->end();
  loop.advance(Seconds(60));
  EXPECT_TRUE(attemptTimes.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(HostCodexBrokerConnectionTest, UnhandledServerRequestIsRefusedWithoutAnEvent) {
  connect();
  made[0]->onServerRequest(RPCValue{Json(7)}, "item/other", RPCObject{});
  loop.runUntilIdle();
  ASSERT_EQ(made[0]->errors.size(), 1u);
  EXPECT_EQ(made[0]->errors[0].dump(),
            R"({"id":7,"error":{"code":-32601,"message":"Unsupported server request: item/other"}})");
  EXPECT_TRUE(events.empty());
}

TEST(CodexServerVersionTest, OrdersByMajorMinorPatch) {
  using V = CodexServerVersion;
  EXPECT_LT((V{0, 169, 9}), (V{0, 170, 0}));
  EXPECT_LT((V{0, 170, 0}), (V{1, 0, 0}));
  EXPECT_LT((V{0, 170, 0}), (V{0, 170, 1}));
  EXPECT_EQ((V{0, 170, 0}), (V{0, 170, 0}));
  EXPECT_GE((V{0, 170, 0}), (V{0, 170, 0}));
  EXPECT_GT((V{-1, 0, 0}), (V{-2, 5, 5}));
}

}  // namespace
}  // namespace hx
