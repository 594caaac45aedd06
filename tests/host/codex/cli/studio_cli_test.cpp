// The per-job Codex client against a scripted fake app-server: launch checks
// and command line, how lines and answers are read, refusals of server
// requests, stream failures, closing and its watchdog, and the sideband.

#include "host/codex/cli/studio_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/codec/codec_error.h"
#include "core/codec/json_codec.h"
#include "host/codex/rpc/pipe_line_reader.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_app_server_process.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/unique_fd.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using FileCode = PlatformFileError::Code;
using SidebandKind = StudioCLI::VoiceStreamItem::Kind;

Json answerHandshake() {
  return Json::array({{{"await", "initialize"}}, {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}

// How one call or read ended.
struct Outcome {
  bool done = false;
  std::optional<RPCObject> result;
  std::optional<std::string> line;
  std::optional<int> fileCode;
  std::optional<std::pair<std::int64_t, std::string>> rpcError;
  bool decodeError = false;
};

class StudioCLITest : public testing::Test {
 protected:
  void SetUp() override { CodexFeatureProbe::forgetRemembered(); }

  StudioCLI::Options options() const {
    StudioCLI::Options o = fake.clientOptions();
    return o;
  }

  std::shared_ptr<StudioCLI> launch(const Json& script, StudioCLI::Options o) {
    fake.script(script);
    return blockOn(loop, StudioCLI::launch(loop, std::move(o)));
  }
  std::shared_ptr<StudioCLI> launch(const Json& script) { return launch(script, options()); }

  template <class T>
  std::shared_ptr<Outcome> start(Task<T> task) {
    auto outcome = std::make_shared<Outcome>();
    spawn(loop, "studio cli step", [outcome, task = std::make_shared<Task<T>>(std::move(task))]() -> Task<void> {
      try {
        if constexpr (std::is_same_v<T, RPCObject>) {
          outcome->result = co_await std::move(*task);
        } else {
          outcome->line = co_await std::move(*task);
        }
      } catch (const PlatformFileError& error) {
        outcome->fileCode = error.number();
      } catch (const StudioCLIError& error) {
        outcome->rpcError = std::make_pair(error.code(), error.message());
      } catch (const DecodeError&) {
        outcome->decodeError = true;
      }
      outcome->done = true;
    });
    return outcome;
  }

  template <class T>
  Outcome finish(Task<T> task) {
    auto outcome = start(std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(60)));
    return *outcome;
  }

  test::TempFolder folder;
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
};

TEST_F(StudioCLITest, CommandLineEnvironmentAndFolder) {
  struct Case {
    bool openAIProvider;
    bool sideband;
    std::string features;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {false, false, "", {"app-server", "--listen", "stdio://"}},
      {true, true, "other,respect_system_proxy,default_mode_request_user_input",
       {"-c", "model_provider=\"openai\"", "app-server", "--enable", "default_mode_request_user_input", "--enable",
        "respect_system_proxy", "--listen", "stdio://"}},
      {false, false, "respect_system_proxy", {"app-server", "--enable", "respect_system_proxy", "--listen", "stdio://"}},
  };
  for (const auto& c : cases) {
    CodexFeatureProbe::forgetRemembered();
    std::filesystem::remove(folder / "runs.jsonl");
    fake.features(c.features);
    auto o = options();
    o.openAIProvider = c.openAIProvider;
    o.monitorSideband = c.sideband;
    auto client = launch(Json::array(), o);
    ASSERT_TRUE(loop.runUntil([&] { return fake.runs().size() == 2; }, Seconds(20))) << fake.runs().dump();
    client->close();
    const Json run = fake.runs()[1];
    EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), c.argv);
    EXPECT_EQ(run["cwd"], std::filesystem::canonical(folder.path()).string());
    EXPECT_EQ(run["path"].get<std::string>().rfind(test::fakeCodexCli().parent_path().string() + ":", 0), 0u);
    if (c.sideband) {
      EXPECT_EQ(run["rustLog"], CodexAppServerProcess::kSidebandLogFilter);
    } else {
      EXPECT_TRUE(run["rustLog"].is_null());
    }
  }
}

TEST(CodexAppServerProcess, ChildSearchPath) {
  struct Case {
    std::optional<std::string> inherited;
    std::string cli;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/local/bin/codex", "/usr/local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/usr/bin:/opt/homebrew/bin/x", "/a/codex", "/a:/usr/bin:/opt/homebrew/bin/x"},
      {std::nullopt, "/a/codex", "/a:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"", "/a/codex", "/a:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexAppServerProcess::childSearchPath(c.inherited, c.cli), c.expected) << c.inherited.value_or("-");
  }
  const auto environment = CodexAppServerProcess::childEnvironment({{"HOME", "/h"}}, "/a/codex", false);
  EXPECT_EQ(environment, (Environment{{"HOME", "/h"}, {"PATH", "/a:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"
                                                               "/usr/sbin:/sbin"}}));
}

TEST_F(StudioCLITest, LaunchChecksInOrder) {
  const auto file = folder / "a-file";
  std::ofstream(file) << "x";
  const auto missing = (folder / "missing").string();
  struct Case {
    std::string cli, helper, directory;
    StudioLaunchError::Kind expected;
  };
  const Case cases[] = {
      {missing, missing, missing, StudioLaunchError::Kind::missingCLI},
      {file.string(), test::terminalHelper().string(), folder.path().string(), StudioLaunchError::Kind::missingCLI},
      {test::fakeCodexCli().string(), missing, missing, StudioLaunchError::Kind::helper},
      {test::fakeCodexCli().string(), test::terminalHelper().string(), missing, StudioLaunchError::Kind::directory},
      {test::fakeCodexCli().string(), test::terminalHelper().string(), file.string(),
       StudioLaunchError::Kind::directory},
  };
  for (const auto& c : cases) {
    StudioCLI::Options o;
    o.cliPath = c.cli;
    o.helperPath = c.helper;
    o.directory = c.directory;
    try {
      blockOn(loop, StudioCLI::launch(loop, o));
      ADD_FAILURE() << "launched " << c.cli << " " << c.helper << " " << c.directory;
    } catch (const StudioLaunchError& error) {
      EXPECT_EQ(error.kind(), c.expected) << c.cli << " " << c.helper << " " << c.directory;
    }
  }
  EXPECT_TRUE(fake.runs().empty()) << "nothing may start before the checks pass";
}

// The folder must be readable and searchable by the user who runs the host;
// as root, that is checked for an unprivileged user in a child.
TEST_F(StudioCLITest, FolderWithoutSearchRightIsRefused) {
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const auto open = folder / "open";
  const auto unsearchable = folder / "unsearchable";
  std::filesystem::create_directory(open);
  std::filesystem::create_directory(unsearchable);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(unsearchable.c_str(), 0644), 0);
  const auto accessible = [](const std::filesystem::path& path) {
    if (::geteuid() != 0) return CodexAppServerProcess::isAccessibleFolder(path.string());
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(CodexAppServerProcess::isAccessibleFolder(path.string()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(accessible(open));
  EXPECT_FALSE(accessible(unsearchable));
}

TEST_F(StudioCLITest, HandshakeAndRequestsAsWritten) {
  auto client = launch(test::fakeActions({{{"await", "initialize"}},
                                   {{"replyEcho", true}},
                                   {{"await", "initialized"}},
                                   {{"echoLast", true}},
                                   {{"await", "thread/read"}},
                                   {{"replyEcho", true}}}));
  const auto handshake = finish(client->initialize());
  ASSERT_TRUE(handshake.result);
  EXPECT_EQ(handshake.result->value["message"],
            Json::parse(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tessary_im","version":"1"},)"
                        R"("capabilities":{"experimentalApi":true}}})"));
  const auto initialized = finish(client->nextLine());
  ASSERT_TRUE(initialized.line);
  EXPECT_EQ(parseJson(*initialized.line)["params"]["message"], Json({{"method", "initialized"}}));
  const auto read = finish(client->call("thread/read", RPCObject(Json{{"threadId", "t"}})));
  ASSERT_TRUE(read.result);
  EXPECT_EQ(read.result->value["message"],
            Json::parse(R"({"id":2,"method":"thread/read","params":{"threadId":"t"}})"));
}

TEST_F(StudioCLITest, NotificationAndServerRequestBeforeTheResponse) {
  const Json request = {{"id", 7}, {"method", "item/tool/requestUserInput"}, {"params", {{"q", 1}}}};
  auto client = launch(test::fakeActions({answerHandshake(),
                                   {{"await", "first"}},
                                   {{"echoLast", true}},
                                   {{"json", {{"method", "thread/started"}, {"params", Json::object()}}}},
                                   {{"json", request}},
                                   {{"reply", {{"result", {{"answer", 1}}}}}},
                                   {{"awaitId", 7}},
                                   {{"echoLast", true}},
                                   {{"await", "second"}},
                                   {{"json", {{"id", "req-x"}, {"method", "item/tool/requestUserInput"}}}},
                                   {{"reply", {{"result", {{"answer", 2}}}}}}}));
  finish(client->initialize());
  auto first = finish(client->call("first", RPCObject(Json{{"a", 1}})));
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.result->value, Json({{"answer", 1}}));

  // The refusal, exactly as the server read it.
  auto refusal = finish(client->nextLine());
  ASSERT_TRUE(refusal.line);
  EXPECT_EQ(parseJson(*refusal.line)["params"]["message"],
            Json::parse(R"({"id":7,"error":{"code":-32601,"message":"Request unavailable in this client"}})"));

  // With a handler, the request is handed over unanswered.
  auto pending = std::make_shared<std::vector<RPCObject>>();
  auto second = finish(client->call("second", RPCObject{}, StudioCLI::collectServerRequest(pending)));
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->value, Json({{"answer", 2}}));
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].value, Json({{"id", "req-x"}, {"method", "item/tool/requestUserInput"}}));
}

TEST_F(StudioCLITest, AnswersReadAsTheClientReadsThem) {
  auto client = launch(test::fakeActions({
      {{"await", "a"}},
      // A text id, even one that looks like ours, and an old id answer nothing.
      {{"raw", "{\"id\":\"voice-name\",\"result\":{\"wrong\":1}}\n{\"id\":\"1\",\"result\":{\"wrong\":2}}\n"
               "{\"id\":0,\"result\":{\"wrong\":3}}\n{\"id\":1,\"result\":{\"right\":true}}\n"}},
      {{"await", "b"}},
      {{"raw", "{\"id\":2,\"error\":{}}\n"}},
      {{"await", "c"}},
      {{"raw", "{\"id\":3,\"error\":{\"code\":-32000,\"message\":\"boom\"}}\n"}},
      {{"await", "d"}},
      {{"raw", "{\"id\":4}\n"}},
      {{"await", "e"}},
      {{"raw", "{\"id\":5,\"result\":\"text\",\"error\":\"text\"}\n"}},
      {{"await", "f"}},
      {{"raw", "[6]\n"}},
      {{"await", "g"}},
      {{"raw", "not json\n"}},
      {{"await", "h"}},
      {{"raw", "{\"id\":8.0,\"result\":{\"v\":8}}\n"}},
      {{"await", "i"}},
      {{"raw", "{\"id\":9,\"error\":{\"code\":\"x\",\"message\":7}}\n"}},
  }));
  const auto a = finish(client->call("a", RPCObject{}));
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->value, Json({{"right", true}}));
  const auto b = finish(client->call("b", RPCObject{}));
  EXPECT_EQ(b.rpcError, std::make_pair(std::int64_t{-1}, std::string("RPC error")));
  const auto c = finish(client->call("c", RPCObject{}));
  EXPECT_EQ(c.rpcError, std::make_pair(std::int64_t{-32000}, std::string("boom")));
  EXPECT_EQ(finish(client->call("d", RPCObject{})).fileCode, static_cast<int>(FileCode::featureUnsupported));
  EXPECT_EQ(finish(client->call("e", RPCObject{})).fileCode, static_cast<int>(FileCode::featureUnsupported));
  EXPECT_EQ(finish(client->call("f", RPCObject{})).fileCode, static_cast<int>(FileCode::fileReadCorruptFile));
  EXPECT_TRUE(finish(client->call("g", RPCObject{})).decodeError);
  const auto h = finish(client->call("h", RPCObject{}));
  ASSERT_TRUE(h.result);
  EXPECT_EQ(h.result->value, Json({{"v", 8}}));
  EXPECT_EQ(finish(client->call("i", RPCObject{})).rpcError, std::make_pair(std::int64_t{-1}, std::string("RPC error")));
}

TEST_F(StudioCLITest, LinesUpToTheLimitAndOneByteOver) {
  // bigNotification counts the line feed: the first line holds exactly
  // kMaxLineBytes bytes, the second one more.
  auto client = launch(test::fakeActions({{{"bigNotification", StudioCLI::kMaxLineBytes + 1}},
                                   {{"json", {{"method", "after"}}}},
                                   {{"bigNotification", StudioCLI::kMaxLineBytes + 2}},
                                   {{"json", {{"method", "never read"}}}}}));
  const auto longest = finish(client->nextLine());
  ASSERT_TRUE(longest.line);
  EXPECT_EQ(longest.line->size(), StudioCLI::kMaxLineBytes);
  EXPECT_EQ(finish(client->nextLine()).line, R"({"method":"after"})");
  EXPECT_EQ(finish(client->nextLine()).fileCode, static_cast<int>(FileCode::fileReadUnknown));
  EXPECT_EQ(finish(client->nextLine()).fileCode, static_cast<int>(FileCode::fileReadUnknown));
}

TEST_F(StudioCLITest, EndOfOutputFailsTheReadAfterTheLinesBeforeIt) {
  auto client = launch(test::fakeActions({{{"raw", "{\"method\":\"one\"}\r\n{\"method\":\"cut"}}, {{"closeOutput", true}}}));
  EXPECT_EQ(finish(client->nextLine()).line, "{\"method\":\"one\"}\r");
  EXPECT_EQ(finish(client->nextLine()).fileCode, static_cast<int>(FileCode::fileReadUnknown));
  EXPECT_EQ(finish(client->call("x", RPCObject{})).fileCode, static_cast<int>(FileCode::fileReadUnknown));
}

// A server that ignores SIGTERM, with a tool that ignores it too, holding a
// call's answer: the watchdog fails the call at once, and the whole group is
// gone after the grace, reaped.
TEST_F(StudioCLITest, WatchdogCloseFailsTheWaitingCallAndEndsTheGroup) {
  auto client = launch(test::fakeActions({{{"ignoreTerm", true}}, {{"spawnTool", true}}, {{"await", "held"}}}));
  const auto tool = finish(client->nextLine());
  ASSERT_TRUE(tool.line);
  const pid_t toolPid = parseJson(*tool.line)["params"]["pid"];
  const pid_t group = client->pid();
  EXPECT_EQ(test::processesInGroup(group).count(toolPid), 1u);

  const Timer watchdog = client->closeAfter(Seconds(30));
  auto held = start(client->call("held", RPCObject{}));
  loop.runUntil([] { return false; }, Seconds(0.3));
  loop.advance(Seconds(29));
  EXPECT_FALSE(held->done);
  loop.advance(Seconds(1));
  loop.runUntilIdle();
  ASSERT_TRUE(held->done) << "the close must fail the waiting call at once";
  EXPECT_EQ(held->fileCode, static_cast<int>(FileCode::fileReadUnknown));
  EXPECT_TRUE(client->isClosed());

  EXPECT_FALSE(test::processesInGroup(group).empty()) << "SIGTERM alone must not end these";
  loop.advance(StudioCLI::kStopGrace);
  ASSERT_TRUE(loop.runUntil([&] { return test::processesInGroup(group).empty(); }, Seconds(10)));
  ASSERT_TRUE(loop.runUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(group)); }, Seconds(10)));

  // Closed: a second close does nothing, a request fails on the closed input.
  client->close();
  EXPECT_EQ(finish(client->call("late", RPCObject{})).fileCode, static_cast<int>(FileCode::fileWriteUnknown));
  EXPECT_THROW(client->rejectServerRequest(RPCValue{Json(1)}), PlatformFileError);
}

TEST_F(StudioCLITest, VoiceStopWatchdogClosesUnlessTheClientClosesFirst) {
  auto client = launch(Json::array());
  client->voice().thread = "t";
  client->voice().readyForText = true;
  client->voice().activeBackendTurnID = "turn";
  client->armVoiceStopWatchdog();
  loop.advance(Seconds(3.4));
  EXPECT_FALSE(client->isClosed());
  client->armVoiceStopWatchdog();  // re-armed: counts from now
  loop.advance(Seconds(3.4));
  EXPECT_FALSE(client->isClosed());
  loop.advance(Seconds(0.1));
  EXPECT_TRUE(client->isClosed());
  EXPECT_EQ(client->voice().thread, "t");
  EXPECT_FALSE(client->voice().readyForText);
  EXPECT_FALSE(client->voice().activeBackendTurnID);

  // Held weakly: a client that is gone is not kept for it.
  auto other = launch(Json::array());
  other->armVoiceStopWatchdog();
  std::weak_ptr<StudioCLI> weak = other;
  other.reset();
  EXPECT_TRUE(weak.expired());
  loop.advance(StudioCLI::kVoiceStopGrace);
}

TEST(StudioCLISideband, LinesThatSayWhatTheSidebandDid) {
  struct Case {
    std::string line;
    std::optional<SidebandKind> expected;
  };
  const Case cases[] = {
      {"INFO codex_api: realtime websocket connected", SidebandKind::sidebandConnected},
      {"Realtime Session Updated", SidebandKind::sidebandConnected},
      {"retrying: realtime websocket connected", std::nullopt},
      {"failed to connect realtime sideband: 403", SidebandKind::sidebandFailed},
      {"failed to connect realtime websocket", SidebandKind::sidebandFailed},
      {"realtime sideband websocket retry loop exhausted", SidebandKind::sidebandFailed},
      {"Retrying ... retry loop exhausted: failed to connect realtime websocket", SidebandKind::sidebandFailed},
      {"realtime websocket handshake failed", SidebandKind::sidebandFailed},
      {"realtime sideband session ended while reconnecting", SidebandKind::sidebandFailed},
      {"realtime websocket closed unexpectedly", SidebandKind::sidebandFailed},
      {"realtime websocket event stream ended unexpectedly", SidebandKind::sidebandFailed},
      {"retrying realtime websocket handshake failed", std::nullopt},
      {"some other log line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StudioCLI::sidebandEvent(c.line), c.expected) << c.line;
}

// Sideband reports reach an open voice stream as they come, and a stream
// opened later is told of the reports seen so far, connected first.
TEST_F(StudioCLITest, SidebandLinesReachTheVoiceStreamFromStandardError) {
  auto o = options();
  o.monitorSideband = true;
  auto client = launch(test::fakeActions({{{"await", "go"}},
                                          {{"stderr", "noise\nrealtime websocket connected\r\n"}},
                                          {{"stderr", "failed to connect realtime sideband: 403\n"}}}),
                       o);
  std::vector<SidebandKind> kinds;
  const auto readKinds = [&](std::shared_ptr<StudioCLI::VoiceStream> stream, std::size_t count) {
    spawn(loop, "read the voice stream", [&kinds, stream, count]() -> Task<void> {
      while (kinds.size() < count) {
        const StudioCLI::VoiceStreamItem item = co_await stream->next();
        kinds.push_back(item.kind);
      }
    });
    EXPECT_TRUE(loop.runUntil([&] { return kinds.size() == count; }, Seconds(20)));
  };
  const auto stream = client->openVoiceStream();
  client->writeMessage(RPCObject(Json{{"method", "go"}}));
  readKinds(stream, 2);
  EXPECT_EQ(kinds, (std::vector<SidebandKind>{SidebandKind::sidebandConnected, SidebandKind::sidebandFailed}));
  EXPECT_TRUE(client->sidebandConnectedObserved());
  EXPECT_TRUE(client->sidebandFailureObserved());

  client->endVoiceStream();
  kinds.clear();
  readKinds(client->openVoiceStream(), 2);
  EXPECT_EQ(kinds, (std::vector<SidebandKind>{SidebandKind::sidebandConnected, SidebandKind::sidebandFailed}));
}

// How a stream is cut into lines, here as the sideband reads standard error:
// LF ends a line, CR stays, the unfinished last line is passed at the end.
TEST(PipeLineReader, CutsAtLineFeeds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\r\n", {"a\r"}},
      {"\n\n", {"", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Pipe pipe = makePipe();
    struct Seen {
      std::mutex mutex;
      std::condition_variable ended;
      std::vector<std::string> lines;
      bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    PipeLineReader::Options options;
    options.passLastPartialLine = true;
    PipeLineReader::start(
        std::move(pipe.read), UniqueFd(), options,
        [seen](std::string line) {
          std::lock_guard lock(seen->mutex);
          seen->lines.push_back(std::move(line));
        },
        [seen](PipeLineReader::End) {
          std::lock_guard lock(seen->mutex);
          seen->done = true;
          seen->ended.notify_all();
        });
    ASSERT_EQ(::write(pipe.write.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    pipe.write.reset();
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->ended.wait_for(lock, std::chrono::seconds(10), [&] { return seen->done; }));
    EXPECT_EQ(seen->lines, c.lines) << c.bytes;
  }
}

TEST(CodexFeatureProbe, FeatureNamesAtEveryLineBreak) {
  struct Case {
    std::string output;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"respect_system_proxy    stable  true\n\n  default_mode_request_user_input  beta false\n",
       {"respect_system_proxy", "default_mode_request_user_input"}},
      {"a x\rb y\r\nc\vd\fe", {"a", "b", "c", "d", "e"}},
      {"one\u2028two\u2029three\u0085four", {"one", "two", "three", "four"}},
      {"\n \t\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexFeatureProbe::featureNames(c.output), c.names) << c.output;
}

}  // namespace
}  // namespace hx
