// Opening a room's thread, stopping its turn and reading its history,
// against a scripted transport on virtual time: who follows the thread after
// each kind of answer, which turn an interrupt names, and the history read's
// time limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/broker_test_access.h"
#include "tests/host/codex/support/fake_rpc_transport.h"
#include "tests/host/codex/support/scripted_broker.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Broker = HostCodexBroker;
using OpenCall = test::FakeRPCTransport::Call;

constexpr const char* kActiveWriterText = "thread t already has an active writer";

// Answers "thread/read" after a delay on the loop's clock, with a thread or a
// failure.
class SlowReadTransport final : public CodexRPCTransport {
 public:
  SlowReadTransport(EventLoop& loop, Seconds delay, bool fails) : loop_(loop), delay_(delay), fails_(fails) {}

  int answered = 0;

  bool isAlive() const override { return true; }
  bool isShared() const override { return true; }
  std::optional<std::string> serverUserAgent() const override { return std::nullopt; }
  Task<RPCObject> call(std::string, RPCObject params) override {
    co_await sleepFor(loop_, delay_);
    ++answered;
    if (fails_) throw StudioCLIError(-32000, "read refused");
    Json thread = Json::object();
    thread["id"] = params.value["threadId"];
    thread["turns"] = Json::array();
    Json result = Json::object();
    result["thread"] = std::move(thread);
    co_return RPCObject(std::move(result));
  }
  void respond(const RPCValue&, const RPCObject&) override {}
  void respondError(const RPCValue&, std::int64_t, const std::string&) override {}
  void close() override {}

 private:
  EventLoop& loop_;
  Seconds delay_;
  bool fails_;
};

class HostCodexBrokerOpenTest : public test::ScriptedBrokerTest {
 protected:
  void SetUp() override { make(true); }

  // A broker on the scripted transport; `connects` false: no connection
  // can be made.
  void make(bool connects) {
    if (broker) broker->stop();
    transport->alive = true;
    Broker::Options options;
    options.writerLockChecker = [this](const std::string&) { return lockHeld; };
    options.rolloutPathResolver = [this](const std::string&) { return rollout.string(); };
    if (!connects) {
      options.transportFactory = []() -> Task<std::shared_ptr<CodexRPCTransport>> {
        throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
        co_return nullptr;
      };
    }
    makeBroker(std::move(options), connects);
    std::ofstream(rollout.string()).flush();
  }

  test::TempFolder folder;
  std::filesystem::path rollout = folder.path() / "rollout.jsonl";
  bool lockHeld = false;
};

TEST_F(HostCodexBrokerOpenTest, OpeningDecidesWhoWritesTheThreadAndHowItIsFollowed) {
  enum class Resume { none, ok, activeWriter, otherFailure };
  struct Case {
    const char* name;
    bool connects;
    bool shared;
    Resume resume;
    bool lockHeld;
    bool subscribed;
    std::string owner;
  };
  const Case cases[] = {
      {"shared, resumed", true, true, Resume::ok, true, true, "ours"},
      {"shared, refused for the active writer, no lock", true, true, Resume::activeWriter, false, false, "desktop"},
      {"shared, refused otherwise, lock held", true, true, Resume::otherFailure, true, false, "desktop"},
      {"shared, refused otherwise, no lock", true, true, Resume::otherFailure, false, false, "ours"},
      {"own app-server, lock held", true, false, Resume::none, true, false, "desktop"},
      {"own app-server, no lock", true, false, Resume::none, false, false, "ours"},
      {"no connection, lock held", false, true, Resume::none, true, false, "desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->calls.clear();
    transport->answers.clear();
    transport->shared = c.shared;
    lockHeld = c.lockHeld;
    make(c.connects);
    if (c.connects) answer(Json{{"data", Json::array()}});  // the queue listing
    switch (c.resume) {
      case Resume::ok:
        answer(Json{{"thread", {{"id", "thr"}}}, {"model", "gpt-5.5"}});
        answer(Json{{"data", {{{"id", "turn-7"}, {"status", "inProgress"}}}}});
        break;
      case Resume::activeWriter:
        fail(-32600, kActiveWriterText);
        break;
      case Resume::otherFailure:
        fail(-32603, "internal");
        break;
      case Resume::none:
        break;
    }
    if (c.connects) answer(Json{{"goal", nullptr}});

    const Broker::OpenedThread opened = blockOn(loop, broker->openThread("thr", "/work"));
    const Broker::ThreadState* state = broker->threads().find("thr");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->subscribed, c.subscribed);
    EXPECT_EQ(state->ownerKind, c.owner);
    EXPECT_EQ(state->settings.ownerKind, c.owner);
    EXPECT_EQ(state->watcher != nullptr, !c.subscribed) << "tailed exactly when not subscribed";
    EXPECT_EQ(state->cwd, "/work");
    ASSERT_TRUE(opened.settings);
    EXPECT_EQ(opened.settings->ownerKind, c.owner);
    if (c.resume == Resume::ok) {
      EXPECT_EQ(state->activeTurnID, "turn-7");
      EXPECT_EQ(opened.settings->activeTurnID, "turn-7");
      EXPECT_EQ(opened.settings->model, "gpt-5.5");
    }
    const std::vector<std::string> sent = methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/resume"), c.resume == Resume::none ? 0 : 1);
    EXPECT_TRUE(transport->answers.empty()) << "every scripted answer was asked for";
    EXPECT_TRUE(events.empty() || std::holds_alternative<Broker::QueueUpdated>(events.back()));
  }
}

TEST_F(HostCodexBrokerOpenTest, TheGoalIsReadOnceAndOnlyFromAGoalObject) {
  brokerThreads(*broker).state("thr").subscribed = true;
  struct Case {
    const char* name;
    Json answer;
    std::optional<std::string> text;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"null goal changes nothing", Json{{"goal", nullptr}}, std::nullopt, std::nullopt},
      {"no status clears it", Json{{"goal", {{"objective", "Ship it"}, {"status", 3}}}}, "Ship it", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(Json{{"data", Json::array()}});
    answer(c.answer);
    const Broker::OpenedThread opened = blockOn(loop, broker->openThread("thr", "/work"));
    EXPECT_EQ(opened.settings->goalText, c.text);
    EXPECT_EQ(opened.settings->goalStatus, c.status);
  }
  EXPECT_EQ(transport->calls.back().params, (Json{{"threadId", "thr"}}));

  // A known goal is not asked for again; a failed read keeps it.
  transport->calls.clear();
  answer(Json{{"data", Json::array()}});
  const Broker::OpenedThread again = blockOn(loop, broker->openThread("thr", "/work"));
  EXPECT_EQ(methods(), std::vector<std::string>{"thread/queue/list"});
  EXPECT_EQ(again.settings->goalText, "Ship it");
}

TEST_F(HostCodexBrokerOpenTest, AnInterruptNamesTheTurnThatRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> recorded;
    std::optional<std::string> reported;  // by "thread/turns/list"
    std::vector<std::string> methods;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"given", "t1", "t2", std::nullopt, {"turn/interrupt"}, "t1"},
      {"recorded", std::nullopt, "t2", std::nullopt, {"turn/interrupt"}, "t2"},
      {"given empty, recorded", "", "t2", std::nullopt, {"turn/interrupt"}, "t2"},
      {"reported by Codex", std::nullopt, std::nullopt, "t3", {"thread/turns/list", "turn/interrupt"}, "t3"},
      {"idle: nothing sent", std::nullopt, std::nullopt, std::nullopt, {"thread/turns/list"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->calls.clear();
    brokerThreads(*broker).state("thr").activeTurnID = c.recorded;
    if (c.methods.front() == "thread/turns/list") {
      Json turns = Json::array();
      if (c.reported) turns.push_back(Json{{"id", *c.reported}, {"status", "inProgress"}});
      turns.push_back(Json{{"id", "old"}, {"status", "completed"}});
      answer(Json{{"data", turns}});
    }
    if (c.sent) answer(Json::object());
    blockOn(loop, broker->interruptTurn("thr", c.given));
    EXPECT_EQ(methods(), c.methods);
    if (c.sent) {
      EXPECT_EQ(transport->calls.back().params, (Json{{"threadId", "thr"}, {"turnId", *c.sent}}));
    }
  }

  fail(-32600, "no such turn");
  EXPECT_THROW(blockOn(loop, broker->interruptTurn("thr", std::string("gone"))), StudioCLIError);
}

TEST_F(HostCodexBrokerOpenTest, APlainTextSteersTheTurnTheDeviceSawWhenNoneIsKnown) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::optional<std::string> seen;  // by the device
    std::string method;
    std::optional<std::string> steered;
  };
  const Case cases[] = {
      {"the device's turn", std::nullopt, "t-dev", "turn/steer", "t-dev"},
      {"the recorded turn stays", "t-1", "t-dev", "turn/steer", "t-1"},
      {"no turn: a new one", std::nullopt, std::nullopt, "turn/start", std::nullopt},
      {"an empty turn id counts as none", std::nullopt, "", "turn/start", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    Broker::ThreadState& state = brokerThreads(*broker).state("thr", "/work");
    state.subscribed = true;
    state.activeTurnID = c.recorded;
    transport->calls.clear();
    answer(Json{{"turn", {{"id", "t-new"}}}});
    const Uuid id = Uuid::random();
    blockOn(loop, broker->sendMessage("thr", c.seen, " as typed \n", id));
    ASSERT_FALSE(transport->calls.empty());
    const OpenCall& sent = transport->calls.front();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.params["input"],
              (Json{{{"type", "text"}, {"text", " as typed \n"}, {"text_elements", Json::array()}}}));
    EXPECT_EQ(sent.params["clientUserMessageId"], id.toString());
    if (c.steered) {
      EXPECT_EQ(sent.params["expectedTurnId"], *c.steered);
    }
  }

  // A thread without a known folder is sent from the home folder; the
  // submission's error reaches the caller.
  make(true);
  fail(-32603, "resume failed");
  EXPECT_THROW(blockOn(loop, broker->sendMessage("elsewhere", std::nullopt, "hi", Uuid::random())), StudioCLIError);
  ASSERT_NE(broker->threads().find("elsewhere"), nullptr);
  EXPECT_EQ(broker->threads().find("elsewhere")->cwd, CodexSharedServerPaths::userHomeFolder().string());
}

TEST_F(HostCodexBrokerOpenTest, AHistoryReadGivesUpAfterFifteenSeconds) {
  struct Case {
    const char* name;
    double answerAfter;
    bool fails;
    double decidedAt;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"late answer", 16, false, 15, "Timed out reading chat history"},
      {"early failure", 1, true, 1, "read refused"},
      {"answer in time", 14, false, 14, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slow = std::make_shared<SlowReadTransport>(loop, Seconds(c.answerAfter), c.fails);
    broker->stop();
    HostCodexBrokerTestAccess::setConnection(*broker, slow);
    std::optional<std::string> outcome;
    std::optional<std::int64_t> code;
    const MonotonicTime start = loop.now();
    std::optional<MonotonicTime> decided;
    spawn(loop, "read history", [&]() -> Task<void> {
      try {
        const StudioCLIThreadSnapshot snapshot = co_await broker->readThreadHistory("thr", false);
        outcome = "snapshot";
      } catch (const StudioCLIError& error) {
        outcome = error.message();
        code = error.code();
      }
      decided = loop.now();
    });
    loop.runUntilIdle();
    for (int step = 0; step < 40 && !outcome; ++step) {
      loop.advance(Seconds(0.5));
      // The snapshot of an answer is built on a thread of its own.
      if (slow->answered > 0) loop.runUntil([&] { return outcome.has_value(); }, Seconds(30));
    }
    ASSERT_TRUE(decided);
    EXPECT_EQ(toSeconds(*decided - start), c.decidedAt);
    EXPECT_EQ(outcome, c.error.value_or("snapshot"));
    if (c.error && !c.fails) {
      EXPECT_EQ(code, -1);
    }
    // The abandoned read's answer, when it comes, is dropped.
    loop.advance(Seconds(5));
    EXPECT_EQ(slow->answered, 1);
  }
}

TEST_F(HostCodexBrokerOpenTest, AHistoryAnswerWithoutAThreadFailsTheRead) {
  answer(Json{{"turns", Json::array()}});
  try {
    blockOn(loop, broker->readThreadHistory("thr", false));
    ADD_FAILURE() << "read without a thread succeeded";
  } catch (const PlatformFileError& error) {
    EXPECT_EQ(error.code(), PlatformFileError::Code::fileReadCorruptFile);
  }
  EXPECT_EQ(transport->calls[0].params, (Json{{"threadId", "thr"}, {"includeTurns", true}}));
}

}  // namespace
}  // namespace hx
