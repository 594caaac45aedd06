// The pure parts of a delivery: which input items a message with files
// becomes for a given model, and the text a user is shown for each way a
// delivery can fail.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/base/platform_file_error.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_desktop_receipts.h"
#include "host/codex/server/codex_feature_probe.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

Json textItem(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}};
}
Json imageItem(const std::string& path) { return Json{{"type", "localImage"}, {"path", path}}; }
Json audioItem(const std::string& path) { return Json{{"type", "localAudio"}, {"path", path}}; }

CodexModelOption modelTaking(std::optional<std::vector<std::string>> modalities) {
  CodexModelOption option;
  option.id = "m";
  option.inputModalities = std::move(modalities);
  return option;
}

TEST(StudioCLIDeliveryTest, InputListsFollowWhatTheModelTakes) {
  const std::vector<std::string> none;
  const std::vector<std::string> image = {"/a.png"};
  const std::vector<std::string> images = {"/a.png", "/b.png"};
  const std::vector<std::string> audio = {"/v.m4a"};
  const auto textOnly = modelTaking(std::vector<std::string>{"text"});
  const auto everything = modelTaking(std::vector<std::string>{"text", "image", "audio"});
  struct Case {
    const char* name;
    std::string text;
    const std::vector<std::string>& images;
    const std::vector<std::string>& audio;
    std::optional<CodexModelOption> model;
    Json input;
  };
  const Case cases[] = {
      {"blank text, no files: the placeholder", " \n\t", none, none, std::nullopt,
       Json::array({textItem("Please look at the attached files.")})},
      {"text kept untrimmed", " hi\n", none, none, std::nullopt, Json::array({textItem(" hi\n")})},
      {"blank text, an accepted image: the image alone", "  ", image, none, everything, Json::array({imageItem("/a.png")})},
      {"no model option: images attached, audio noted", "", image, audio, std::nullopt,
       Json::array({imageItem("/a.png"), textItem("User uploaded these files:\n- /v.m4a")})},
      {"a text-only model: every file noted, images first", "Look", images, audio, textOnly,
       Json::array({textItem("Look"), textItem("User uploaded these files:\n- /a.png\n- /b.png\n- /v.m4a")})},
      {"a model without modalities: images taken, audio noted", "Look", image, audio, modelTaking(std::nullopt),
       Json::array({textItem("Look"), imageItem("/a.png"), textItem("User uploaded these files:\n- /v.m4a")})},
      {"a model taking everything", "Look", image, audio, everything,
       Json::array({textItem("Look"), imageItem("/a.png"), audioItem("/v.m4a")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StudioCLI::deliveryInput(c.text, c.images, c.audio, c.model), c.input);
  }
}

TEST(StudioCLIDeliveryTest, EveryFailureHasTheUsersText) {
  using Kind = StudioWriterConflict::Kind;
  const std::string long300 = std::string(150, 'a') + std::string(150, 'b');
  struct Case {
    std::exception_ptr failure;
    bool desktopBusy;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(StudioWriterConflict(Kind::unfinished)), true, "Wait for this turn to finish."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::retained)), true, "Codex is still using this chat."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::interrupted)), true, "Resume the chat on the computer."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::unknown)), true, "Codex is still using this chat."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::waiting)), true, "Message waiting. Try again."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::unavailable)), true,
       "Can't reach Codex. Check Host and Codex."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::differentDirectory)), true, "Wrong project folder."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::missing)), true, "Chat not found. Refresh."},
      {std::make_exception_ptr(StudioCLIError(-32600, "bad effort")), false, "Codex declined: bad effort"},
      {std::make_exception_ptr(StudioCLIError(-32600, long300)), false,
       "Codex declined: " + std::string(150, 'a') + std::string(50, 'b')},
      {std::make_exception_ptr(PlatformFileError(PlatformFileError::Code::fileReadUnknown)), false,
       "Couldn't reach Codex. Check CLI and sign-in."},
      {std::make_exception_ptr(Cancelled()), false, "Couldn't reach Codex. Check CLI and sign-in."},
  };
  StudioCLIResult partial;
  partial.thread = "thr";
  partial.turnID = "turn";
  partial.success = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StudioCLIResult result = StudioCLI::failedDelivery(partial, c.failure);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.desktopBusy, c.desktopBusy);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.thread, "thr") << "what was filled before stays";
    EXPECT_EQ(result.turnID, "turn");
  }
}

// Deliveries to a thread another Codex client holds, against the scripted
// app-server under virtual time.
class StudioCLIDeliveryConflictTest : public testing::Test {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    std::filesystem::create_directories(workspace);
    receipts = std::make_shared<StudioDesktopReceipts>(folder.path() / "receipts.json");
  }
  void TearDown() override {
    if (client) client->close();
  }

  static Json step(const std::string& method, const Json& reply) {
    return Json::array({{{"await", method}}, {{"reply", reply}}});
  }
  static Json ok(const Json& value) { return {{"result", value}}; }
  static Json refusal(int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  static Json newestTurn(const std::string& status, bool finished) {
    Json turn = {{"id", "t0"}, {"status", status}};
    if (finished) turn["completedAt"] = 1'700'000'000;
    return ok({{"data", Json::array({turn})}});
  }
  static Json writerHeld() { return step("thread/resume", refusal(-32600, "thread thr already has an active writer")); }

  // Runs the delivery to its end against `script`, moving virtual time from
  // timer to timer; gives the result and the pauses taken (seconds).
  StudioCLIResult deliver(const Json& script, StudioCLI::Delivery delivery, std::vector<double>* pauses = nullptr) {
    if (client) client->close();
    fake.script(script);
    StudioCLI::Options options = fake.clientOptions();
    options.directory = workspace.string();
    client = blockOn(loop, StudioCLI::launch(loop, options));
    std::optional<StudioCLIResult> result;
    spawn(loop, "deliver", [&, delivery]() -> Task<void> { result = co_await client->deliverMessage(delivery); });
    for (;;) {
      EXPECT_TRUE(loop.runUntil([&] { return result || loop.pendingTimers() > 0; }, Seconds(60)));
      if (result || loop.pendingTimers() == 0) break;
      const MonotonicTime deadline = *loop.nextDeadline();
      if (pauses) pauses->push_back(toSeconds(deadline - loop.now()));
      loop.advanceTo(deadline);
    }
    return result.value_or(StudioCLIResult{.text = "(no result)"});
  }
  StudioCLI::Delivery toHeldThread(bool continuing) {
    StudioCLI::Delivery delivery{.cwd = workspace, .threadID = "thr", .text = "Hello"};
    if (continuing) delivery.desktopContinuation = StudioDesktopContinuation{messageID, receipts};
    delivery.onStatus = [this](std::string status) -> Task<void> {
      statuses.push_back(std::move(status));
      co_return;
    };
    return delivery;
  }
  std::vector<std::string> methodsRead() const {
    std::vector<std::string> methods;
    for (const Json& message : fake.messages()) methods.push_back(message.value("method", ""));
    return methods;
  }

  test::TempFolder folder;
  std::filesystem::path workspace = folder.path() / "work";
  test::FakeCodexSetup fake{folder.path()};
  ManualEventLoop loop;
  std::shared_ptr<StudioDesktopReceipts> receipts;
  std::shared_ptr<StudioCLI> client;
  const Uuid messageID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  std::vector<std::string> statuses;
};

TEST_F(StudioCLIDeliveryConflictTest, AHeldThreadGivesItsConflictOrGoesToTheQueue) {
  const Json hello = step("initialize", ok({{"userAgent", "fake"}}));
  const Json config = step("config/read", ok({{"config", Json::object()}}));
  const Json emptyQueue = step("thread/queue/list", ok({{"data", Json::array()}}));
  const Json retained = step("thread/turns/list", newestTurn("completed", true));
  // What the hand-over checks before it adds the message.
  const Json handOverChecks = test::fakeActions(
      {step("thread/read", ok({{"thread", {{"id", "thr"}, {"cwd", workspace.string()}}}})), emptyQueue, retained});
  struct Case {
    const char* name;
    bool continuing;
    Json script;
    std::string text;
    bool busy;
    std::vector<double> pauses;
    std::optional<StudioDesktopDelivery> delivery;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"newest turn unfinished", false,
       test::fakeActions({hello, writerHeld(), step("thread/turns/list", newestTurn("inProgress", false))}),
       "Wait for this turn to finish.", true, {}, std::nullopt, {}},
      {"newest turn unknown", false,
       test::fakeActions({hello, writerHeld(), step("thread/turns/list", refusal(-32000, "no"))}),
       "Codex is still using this chat.", true, {}, std::nullopt, {}},
      {"still held after the pause", false, test::fakeActions({hello, writerHeld(), retained, writerHeld()}),
       "Codex is still using this chat.", true, {0.5}, std::nullopt, {}},
      {"interrupted and still held", false,
       test::fakeActions({hello, writerHeld(), step("thread/turns/list", newestTurn("interrupted", true)), writerHeld()}),
       "Resume the chat on the computer.", true, {0.5}, std::nullopt, {}},
      {"something waits in the queue", true,
       test::fakeActions({hello, config, step("thread/queue/list", ok({{"data", Json::array({{{"id", "q0"}}})}}))}),
       "Message waiting. Try again.", true, {}, std::nullopt, {}},
      {"queued without a clear answer", true,
       test::fakeActions({hello, config, emptyQueue, writerHeld(), retained, writerHeld(), handOverChecks,
                          step("thread/queue/add", refusal(-32000, "busy"))}),
       "", false, {0.5}, StudioDesktopDelivery::uncertain(), {}},
      {"queued", true,
       test::fakeActions({hello, config, emptyQueue, writerHeld(), retained, writerHeld(), handOverChecks,
                          step("thread/queue/add",
                               ok({{"queuedSubmission", {{"id", "q1"}, {"clientUserMessageId", messageID.toString()}}}})),
                          Json::array({{{"exit", 0}}})}),
       "", false, {0.5, 2}, StudioDesktopDelivery::submitted("q1"), {"Message sent. Reply will appear here."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(receipts->file());
    statuses.clear();
    std::vector<double> pauses;
    const StudioCLIResult result = deliver(c.script, toHeldThread(c.continuing), &pauses);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.desktopBusy, c.busy);
    EXPECT_FALSE(result.success);
    // The thread is named once it is known to be held.
    EXPECT_EQ(result.thread, c.text == "Message waiting. Try again." ? std::nullopt : std::optional<std::string>("thr"));
    EXPECT_FALSE(result.turnID);
    EXPECT_EQ(result.desktopDelivery, c.delivery);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(StudioCLIDeliveryConflictTest, ReceiptsDecideBeforeAnyRequest) {
  receipts->record(messageID);
  StudioCLIResult result = deliver(Json::array(), toHeldThread(true));
  EXPECT_EQ(result, (StudioCLIResult{.thread = "thr", .desktopDelivery = StudioDesktopDelivery::recorded()}));
  EXPECT_TRUE(methodsRead().empty()) << "not even the handshake";

  std::ofstream(receipts->file()) << "not json";
  result = deliver(Json::array(), toHeldThread(true));
  EXPECT_EQ(result.text, "Can't reach Codex. Check Host and Codex.");
  EXPECT_TRUE(result.desktopBusy);
  EXPECT_TRUE(methodsRead().empty());
}

}  // namespace
}  // namespace hx
