// Codex's model settings through the chat host, against the recording
// broker, in virtual time: workspace registration, the monitor over real
// files in a test Codex home, one operation at a time, and the devices'
// requests with their replies and failure texts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/studio_errors.h"
#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using ConfigResult = ProjectChatBroker::ModelConfigResult;

ConfigResult configOf(const std::string& model, const std::optional<std::string>& effort = std::nullopt) {
  ConfigResult result;
  result.summary.selectedModel = model;
  result.summary.selectedEffort = effort;
  result.summary.availableModels = {CodexModelOption{.id = model, .displayName = model, .efforts = {"low", "high"}}};
  result.summary.version = "v-" + model + "-" + effort.value_or("");
  return result;
}

ChatPacket configRead() { return ChatPacket{.kind = "modelConfigRead"}; }
ChatPacket configSet(const CodexConfigEdit& edit) {
  ChatPacket packet{.kind = "modelConfigSet"};
  packet.configEdit = edit;
  return packet;
}

class ModelConfigTest : public ChatHostTest {
 protected:
  void SetUp() override {
    // The host serves its own workspace requests. No terminal helper: a
    // fallback session that gets past the tool fails to start, always alike.
    workspace = nullptr;
    shellHelper = temp.path() / "no-terminal-helper";
    ChatHostTest::SetUp();
    std::filesystem::create_directories(testCodexHome());
    broker->configResult = configOf("m1", "high");
  }

  std::filesystem::path testCodexHome() const { return temp.path() / "codex"; }

  void registerWorkspace(Device& d) {
    ChatPacket catalog{.kind = "catalog"};
    catalog.workspaceTools = true;
    packetFrom(d, catalog);
  }
  std::size_t loads() const { return brokerCalls("loadModelConfig").size(); }
  // The answer to the broker's held call `i`.
  void settle(std::size_t i, const std::optional<ConfigResult>& result) {
    ASSERT_LT(i, broker->heldConfigLoads.size());
    broker->heldConfigLoads[i].resolve(result);
    loop.runUntilIdle();
  }
  template <class E>
  void fail(std::size_t i, E error) {
    ASSERT_LT(i, broker->heldConfigLoads.size());
    broker->heldConfigLoads[i].fail(std::move(error));
    loop.runUntilIdle();
  }
  // The packets of `kind` the device got since the last look.
  std::vector<ChatPacket> packetsOf(Device& d, const std::string& kind) {
    std::vector<ChatPacket> out;
    for (ChatPacket& p : packetsTo(d)) {
      if (p.kind == kind) out.push_back(std::move(p));
    }
    return out;
  }
  // A room of project "app" with the device as member, bound to `thread`.
  Uuid roomOf(Device& d, const std::optional<std::string>& thread, const std::string& projectName = "app") {
    const auto ids = catalogOf({projectName});
    const Uuid room = Uuid::random();
    EXPECT_TRUE(host->joinOrCreateRoom(room, ids[0], thread, d.id, std::nullopt));
    return room;
  }
  static std::string editText(const CodexConfigEdit& edit) { return dumpJson(edit.toJson()); }
};

// --- Registration ------------------------------------------------------------------

TEST_F(ModelConfigTest, TheFirstDeviceWaitsForTheFirstReadingASecondGetsTheCacheAtOnce) {
  broker->holdConfigLoads = true;
  Device& first = online("Phone");
  registerWorkspace(first);
  EXPECT_TRUE(packetsOf(first, "modelConfigChanged").empty());
  EXPECT_EQ(loads(), 1u);
  settle(0, configOf("m1", "high"));
  auto changed = packetsOf(first, "modelConfigChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].configRevision, 1);
  EXPECT_EQ(changed[0].modelConfig, configOf("m1", "high").summary);

  Device& second = online("Tablet");
  registerWorkspace(second);
  changed = packetsOf(second, "modelConfigChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].configRevision, 1);
  EXPECT_EQ(changed[0].modelConfig, configOf("m1", "high").summary);
  // One monitor: no second reading started by the second registration.
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(brokerCalls("catalogMonitoring on").size(), 2u);
  // Each registration refreshes the catalog.
  EXPECT_EQ(brokerCalls("listProjects").size(), 2u);
  EXPECT_TRUE(host->isConfigMonitorRunning());
}

TEST_F(ModelConfigTest, TheLastDeviceLeavingEndsTheMonitorAndTheNextStartsAFreshOne) {
  Device& d = online("Phone");
  registerWorkspace(d);
  EXPECT_EQ(loads(), 1u);
  host->removeWorkspaceDevice(d.id);
  loop.runUntilIdle();
  EXPECT_FALSE(host->isConfigMonitorRunning());
  pass(Seconds(120));
  EXPECT_EQ(loads(), 1u);
  registerWorkspace(d);
  // The cached configuration at once, and a new monitor that reads at once.
  EXPECT_EQ(packetsOf(d, "modelConfigChanged").size(), 2u);
  EXPECT_EQ(loads(), 2u);
}

// --- Monitor -----------------------------------------------------------------------

class ModelConfigMonitorTest : public ModelConfigTest {
 protected:
  std::filesystem::path configToml() const { return testCodexHome() / "config.toml"; }
  void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Sets the file's modification time, so a change never hides within the
  // file system's time granularity.
  static void touch(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void startMonitor() {
    write(configToml(), "model = \"m1\"\n");
    touch(configToml(), 1'700'000'000);
    device = &online("Phone");
    registerWorkspace(*device);
    ASSERT_EQ(loads(), 1u);
  }
  Device* device = nullptr;
};

TEST_F(ModelConfigMonitorTest, AnEditedFileIsReadOnTheNextPass) {
  std::int64_t mtime = 1'700'000'000;
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "shared app-server" : "own app-server");
    broker->live = live;
    if (!device) startMonitor();
    // One pass that chooses its pause with this setting.
    pass(Seconds(1));
    const std::size_t before = loads();
    write(configToml(), live ? "model = \"m3\"\n" : "model = \"m2\"\n");
    touch(configToml(), mtime += 100);
    const Seconds pause = live ? ProjectChatHost::configMonitorLivePause : ProjectChatHost::configMonitorPause;
    pass(pause - Seconds(0.5));
    EXPECT_EQ(loads(), before) << "read before the pause ended";
    pass(Seconds(0.5));
    EXPECT_EQ(loads(), before + 1);
  }
}

TEST_F(ModelConfigMonitorTest, AFileReplacedWithTheSameModificationTimeIsRead) {
  startMonitor();
  pass(Seconds(2));
  const auto replacement = testCodexHome() / "config.toml.new";
  write(replacement, "model = \"m1\"\n");
  touch(replacement, 1'700'000'000);
  std::filesystem::rename(replacement, configToml());
  pass(Seconds(1));
  EXPECT_EQ(loads(), 2u);
}

TEST_F(ModelConfigMonitorTest, UnchangedFilesAreReadOnceAMinuteAndFailuresEveryTenSeconds) {
  startMonitor();
  pass(Seconds(59));
  EXPECT_EQ(loads(), 1u);
  pass(Seconds(1));
  EXPECT_EQ(loads(), 2u);
  pass(Seconds(59));
  EXPECT_EQ(loads(), 2u);

  // Failing readings: the broker fails and the fallback cannot start.
  broker->failures["loadModelConfig"] = std::make_exception_ptr(StudioCLIError(-1, "gone"));
  codexCLI = (temp.path() / "no-codex").string();
  packetsTo(*device);
  pass(Seconds(1));
  EXPECT_EQ(loads(), 3u);
  pass(Seconds(9));
  EXPECT_EQ(loads(), 3u);
  pass(Seconds(1));
  EXPECT_EQ(loads(), 4u);
  pass(Seconds(30));
  EXPECT_EQ(loads(), 7u);
  EXPECT_TRUE(packetsTo(*device).empty());
}

TEST_F(ModelConfigMonitorTest, NoReadingWhileAnOperationIsInFlight) {
  startMonitor();
  broker->holdConfigLoads = true;
  Device& other = online("Tablet");
  packetFrom(other, configSet(CodexConfigEdit{.model = "m2"}));
  EXPECT_EQ(loads(), 2u);
  // The file changes while the write runs: no pass reads, and the change is
  // still seen once the write is done.
  write(configToml(), "model = \"m2\"\n");
  touch(configToml(), 1'700'000'100);
  pass(Seconds(70));
  EXPECT_EQ(loads(), 2u);
  settle(0, configOf("m2"));
  pass(Seconds(1));
  EXPECT_EQ(loads(), 3u);
}

TEST_F(ModelConfigMonitorTest, FingerprintsCoverTheReportedFileAndZeroAMissingOne) {
  startMonitor();
  const auto reported = temp.path() / "elsewhere.toml";
  ConfigResult result = configOf("m1", "high");
  result.file = reported.string();
  broker->configResult = result;
  pass(Seconds(60));
  const auto fingerprints = host->configFingerprints();
  EXPECT_EQ(fingerprints.size(), 3u);
  EXPECT_EQ(fingerprints.at(reported.string()), "0/0");
  EXPECT_EQ(fingerprints.at((testCodexHome() / "models_cache.json").string()), "0/0");
  struct stat info {};
  ASSERT_EQ(::stat(configToml().c_str(), &info), 0);
  EXPECT_EQ(fingerprints.at(configToml().string()),
            std::to_string(1'700'000'000 - 978'307'200) + ".000000000/" + std::to_string(info.st_ino));
  // The file appears: its fingerprint changes and it is read.
  write(reported, "model = \"m3\"\n");
  pass(Seconds(1));
  EXPECT_EQ(loads(), 3u);
}

// --- One operation at a time -------------------------------------------------------

TEST_F(ModelConfigTest, ReadingsJoinTheOperationInFlightWritesChainBehindIt) {
  broker->holdConfigLoads = true;
  Device& a = online("A");
  Device& b = online("B");
  Device& c = online("C");
  packetFrom(a, configRead());
  packetFrom(b, configRead());
  EXPECT_EQ(loads(), 1u) << "the second reading joins the first";
  packetFrom(c, configSet(CodexConfigEdit{.model = "m2"}));
  EXPECT_EQ(loads(), 1u) << "the write waits for the reading";
  packetFrom(b, configRead());
  EXPECT_EQ(host->configWaiters(), 2);
  settle(0, configOf("m1"));
  for (Device* d : {&a, &b}) {
    const auto results = packetsOf(*d, "modelConfigResult");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].modelConfig->selectedModel, "m1");
  }
  ASSERT_EQ(loads(), 2u);
  EXPECT_EQ(brokerCalls("loadModelConfig").back(), "loadModelConfig " + editText({.model = "m2"}));
  settle(1, configOf("m2"));
  // The later reading joined the write and got what was written.
  const auto joined = packetsOf(b, "modelConfigResult");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].modelConfig->selectedModel, "m2");
  EXPECT_EQ(joined[0].configRevision, 2);
  const auto written = packetsOf(c, "modelConfigResult");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].modelConfig->selectedModel, "m2");
  EXPECT_EQ(loads(), 2u);
  EXPECT_FALSE(host->isConfigWorkInFlight());
  EXPECT_EQ(host->configWaiters(), 0);
}

TEST_F(ModelConfigTest, AFifthWriteIsRefusedAndAFailedWriteDoesNotStopTheNext) {
  broker->holdConfigLoads = true;
  Device& d = online("Phone");
  std::vector<ChatPacket> writes;
  for (const char* model : {"m1", "m2", "m3", "m4", "m5"}) {
    writes.push_back(configSet(CodexConfigEdit{.model = model}));
    packetFrom(d, writes.back());
  }
  auto results = packetsOf(d, "modelConfigResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].request, writes[4].request);
  EXPECT_EQ(results[0].text, "Couldn't save settings. Saving. Try again.");
  EXPECT_EQ(results[0].modelConfig, std::nullopt);

  fail(0, StudioModelConfigError::conflict());
  results = packetsOf(d, "modelConfigResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].request, writes[0].request);
  EXPECT_EQ(results[0].text, "Couldn't save settings. Settings changed. Reload and save.");
  for (std::size_t i = 1; i < 4; ++i) settle(i, configOf(*writes[i].configEdit->model));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 4; ++i) expected.push_back("loadModelConfig " + editText(*writes[i].configEdit));
  EXPECT_EQ(brokerCalls("loadModelConfig"), expected);
  results = packetsOf(d, "modelConfigResult");
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].request, writes[i + 1].request);
    EXPECT_EQ(results[i].configRevision, static_cast<std::int64_t>(i + 1));
  }
}

TEST_F(ModelConfigTest, AnUnchangedReadingBroadcastsNothing) {
  Device& d = online("Phone");
  registerWorkspace(d);
  EXPECT_EQ(packetsOf(d, "modelConfigChanged").size(), 1u);
  packetFrom(d, configRead());
  packetFrom(d, configRead());
  EXPECT_EQ(loads(), 3u);
  EXPECT_EQ(packetsOf(d, "modelConfigChanged").size(), 0u);
  EXPECT_EQ(host->configRevision(), 1);
}

// Which route serves an operation, and what the device is told when it
// fails. The fallback cannot start here (no terminal helper), which its text
// shows.
TEST_F(ModelConfigTest, BrokerFailuresAndTheFallback) {
  struct Case {
    const char* name;
    std::exception_ptr brokerFailure;
    bool cliFound;
    std::string expected;
  };
  const Case cases[] = {
      {"no Codex CLI, broker connected", nullptr, false, "Couldn't save settings. Codex CLI not found on the computer."},
      {"refused edit: final", std::make_exception_ptr(StudioModelConfigError::unknownModel("m9")), true,
       "Couldn't save settings. Model not found: m9."},
      {"unsupported effort: final", std::make_exception_ptr(StudioModelConfigError::unsupportedEffort("m1", "max")),
       true, "Couldn't save settings. m1 doesn't support max."},
      {"not allowed: final", std::make_exception_ptr(StudioModelConfigError::invalidPermission()), true,
       "Couldn't save settings. Not allowed."},
      {"write sent, answer lost: no second write",
       std::make_exception_ptr(StudioModelConfigWriteUnconfirmed("The Codex connection closed.")), true,
       "Couldn't save settings. The Codex connection closed."},
      {"failed before writing: the fallback session's own failure",
       std::make_exception_ptr(StudioCLIError(-32603, "boom")), true,
       "Couldn't save settings. Reinstall Halvix Host."},
  };
  Device& d = online("Phone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->failures.clear();
    if (c.brokerFailure) broker->failures["loadModelConfig"] = c.brokerFailure;
    codexCLI = c.cliFound ? std::optional((temp.path() / "codex-cli").string()) : std::nullopt;
    std::ofstream(temp.path() / "codex-cli") << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(temp.path() / "codex-cli", std::filesystem::perms::owner_all);
    const ChatPacket request = configSet(CodexConfigEdit{.model = "m9", .effort = "max"});
    packetFrom(d, request);
    loop.runUntil([&] { return host->configWaiters() == 0; });
    const auto results = packetsOf(d, "modelConfigResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, request.request);
    EXPECT_EQ(results[0].text, c.expected);
  }
  EXPECT_EQ(host->configCache(), std::nullopt);
  EXPECT_EQ(host->configRevision(), 0);
}

// --- Requests ----------------------------------------------------------------------

TEST_F(ModelConfigTest, MacWideRequestsAndTheirEdits) {
  struct Case {
    const char* name;
    ChatPacket packet;
    std::string brokerCall;
  };
  ChatPacket readWithEdit = configRead();
  readWithEdit.configEdit = CodexConfigEdit{.model = "m2"};
  ChatPacket effortOnly = configRead();
  effortOnly.reasoningEffort = "low";
  ChatPacket shortForm{.kind = "modelConfigSet"};
  shortForm.modelID = "m2";
  shortForm.reasoningEffort = "low";
  ChatPacket emptyModel{.kind = "modelConfigSet"};
  emptyModel.modelID = "";
  ChatPacket macWide = configSet(CodexConfigEdit{.model = "m2", .threadScoped = false});
  const Case cases[] = {
      {"a reading writes nothing, whatever it carries", readWithEdit, "loadModelConfig -"},
      {"an effort sent with a reading is a Mac-wide effort change", effortOnly,
       "loadModelConfig " + editText({.effort = "low"})},
      {"model and effort without an edit", shortForm, "loadModelConfig " + editText({.model = "m2", .effort = "low"})},
      {"an empty model is passed on", emptyModel, "loadModelConfig " + editText({.model = ""})},
      {"not thread-scoped: Mac-wide", macWide, "loadModelConfig " + editText({.model = "m2", .threadScoped = false})},
  };
  Device& d = online("Phone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->calls.clear();
    packetFrom(d, c.packet);
    EXPECT_EQ(brokerCalls("loadModelConfig"), std::vector<std::string>{c.brokerCall});
    const auto results = packetsOf(d, "modelConfigResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, c.packet.request);
    EXPECT_EQ(results[0].modelConfig, broker->configResult->summary);
    EXPECT_EQ(results[0].configRevision, 1);
    EXPECT_EQ(results[0].threadSettings, std::nullopt);
    EXPECT_EQ(results[0].room, std::nullopt);
  }
}

TEST_F(ModelConfigTest, AChangedConfigurationIsBroadcastBeforeTheRequesterIsAnswered) {
  Device& watcher = online("Watcher");
  Device& requester = online("Phone");
  registerWorkspace(watcher);
  registerWorkspace(requester);
  packetsTo(watcher);
  packetsTo(requester);
  broker->configResult = configOf("m2", "low");
  ChatPacket request{.kind = "modelConfigSet"};
  request.modelID = "m2";
  request.reasoningEffort = "low";
  packetFrom(requester, request);
  EXPECT_EQ(kinds(packetsTo(requester)), (std::vector<std::string>{"modelConfigChanged", "modelConfigResult"}));
  const auto changed = packetsTo(watcher);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].kind, "modelConfigChanged");
  EXPECT_EQ(changed[0].configRevision, 2);
  EXPECT_EQ(changed[0].modelConfig, configOf("m2", "low").summary);
}

// What a device is told for each kind of failure; a failed thread update
// shows them as they come.
TEST_F(ModelConfigTest, FailureTexts) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string expected;
  };
  // 400 characters of two code points each: the cut keeps 300 whole ones.
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "e\xCC\x81";
  std::string expectedAccented = "Couldn't save settings. ";
  for (int i = 0; i < 300; ++i) expectedAccented += "e\xCC\x81";
  const Case cases[] = {
      {"the app-server's error message", std::make_exception_ptr(StudioCLIError(-32600, "Invalid request")),
       "Couldn't save settings. Invalid request"},
      {"a launch failure", std::make_exception_ptr(StudioLaunchError(StudioLaunchError::Kind::directory)),
       "Couldn't save settings. Can't access this project folder."},
      {"a refused edit", std::make_exception_ptr(StudioModelConfigError::invalidPermission()),
       "Couldn't save settings. Not allowed."},
      {"400 characters", std::make_exception_ptr(StudioCLIError(-1, std::string(400, 'x'))),
       "Couldn't save settings. " + std::string(300, 'x')},
      {"400 accented characters", std::make_exception_ptr(StudioCLIError(-1, accented)), expectedAccented},
  };
  Device& d = online("Phone");
  const Uuid room = roomOf(d, "T1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->failures["updateThreadSettings"] = c.failure;
    ChatPacket request = configSet(CodexConfigEdit{.model = "m2", .threadScoped = true});
    request.room = room;
    packetFrom(d, request);
    const auto results = packetsTo(d);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].kind, "modelConfigResult");
    EXPECT_EQ(results[0].request, request.request);
    EXPECT_EQ(results[0].text, c.expected);
    EXPECT_EQ(results[0].modelConfig, std::nullopt);
    EXPECT_EQ(results[0].configRevision, std::nullopt);
    EXPECT_EQ(results[0].threadSettings, std::nullopt);
  }
  ChatPacket nothing{.kind = "modelConfigSet"};
  packetFrom(d, nothing);
  const auto results = packetsOf(d, "modelConfigResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "Couldn't save settings. Choose a model.");
  EXPECT_TRUE(brokerCalls("loadModelConfig").empty());
}

// Who may change a chat's settings, and on which thread.
TEST_F(ModelConfigTest, ChatScopedChanges) {
  struct Case {
    const char* name;
    std::optional<std::string> roomThread;
    std::optional<std::string> packetThread;
    bool member;
    bool knownRoom;
    bool projectInCatalog;
    std::string expected;  // the thread updated, "pending", or the failure
  };
  const Case cases[] = {
      {"the room's thread", "T1", std::nullopt, true, true, true, "T1"},
      {"the packet names the room's thread", "T1", "T1", true, true, true, "T1"},
      {"the packet names another thread: the room's counts", "T1", "T2", true, true, true, "T1"},
      {"a room without a thread yet: the packet's thread", std::nullopt, "T2", true, true, true, "T2"},
      {"no thread anywhere: pending", std::nullopt, std::nullopt, true, true, true, "pending"},
      {"an empty room thread: pending", "", std::nullopt, true, true, true, "pending"},
      {"not a member", "T1", std::nullopt, false, true, true, "Couldn't save settings. Open a project chat first."},
      {"unknown room", "T1", std::nullopt, true, false, true, "Couldn't save settings. Open a project chat first."},
      {"project gone from the catalog", "T1", std::nullopt, true, true, false,
       "Couldn't save settings. Open a project chat first."},
  };
  Device& member = online("Phone");
  Device& outsider = online("Stranger");
  broker->updatedSettings = ChatThreadLiveSettings{.threadID = "T", .model = "m2"};
  // The cache the fallback model comes from.
  packetFrom(member, configRead());
  packetsTo(member);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->calls.clear();
    const Uuid room = roomOf(member, c.roomThread);
    if (c.roomThread && c.roomThread->empty()) {
      host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[room].thread = ""; });
    }
    if (!c.projectInCatalog) catalogOf({"other"});
    CodexConfigEdit edit{.model = "m2", .threadScoped = true};
    ChatPacket request = configSet(edit);
    request.room = c.knownRoom ? room : Uuid::random();
    request.thread = c.packetThread;
    Device& sender = c.member ? member : outsider;
    packetFrom(sender, request);
    const auto results = packetsOf(sender, "modelConfigResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, request.request);
    const auto updates = brokerCalls("updateThreadSettings");
    if (c.expected.starts_with("Couldn't")) {
      EXPECT_EQ(results[0].text, c.expected);
      EXPECT_TRUE(updates.empty());
      EXPECT_EQ(host->rooms().at(room).pendingSettingsEdit, std::nullopt);
    } else if (c.expected == "pending") {
      EXPECT_TRUE(updates.empty());
      EXPECT_EQ(host->rooms().at(room).pendingSettingsEdit, edit);
      EXPECT_EQ(results[0].threadSettings->model, "m2");
    } else {
      const std::string folder = (temp.path() / "projects" / "app").string();
      EXPECT_EQ(updates, std::vector<std::string>{"updateThreadSettings " + c.expected + " " + folder + " " +
                                                  editText(edit) + " m1"});
      EXPECT_EQ(results[0].threadSettings, broker->updatedSettings);
      EXPECT_EQ(results[0].text, std::nullopt);
    }
    packetsTo(member);
    packetsTo(outsider);
    host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.erase(room); });
  }
}

TEST_F(ModelConfigTest, APendingChatEditIsAnsweredThenAnnouncedToTheRoom) {
  Device& requester = online("Phone");
  Device& other = online("Tablet");
  const Uuid room = roomOf(requester, std::nullopt);
  host->joinOrCreateRoom(room, host->rooms().at(room).project, std::nullopt, other.id, std::nullopt);
  packetsTo(requester);
  packetsTo(other);
  ChatPacket request = configSet(CodexConfigEdit{.model = "m2", .collaborationMode = "plan", .threadScoped = true});
  request.room = room;
  packetFrom(requester, request);
  const auto toRequester = packetsTo(requester);
  ASSERT_EQ(kinds(toRequester), (std::vector<std::string>{"modelConfigResult", "threadSettingsChanged"}));
  // Nothing cached yet: the empty summary and revision 0.
  EXPECT_EQ(toRequester[0].modelConfig, CodexModelConfigSummary{});
  EXPECT_EQ(toRequester[0].configRevision, 0);
  const ChatThreadLiveSettings& settings = *toRequester[0].threadSettings;
  EXPECT_EQ(settings.model, "m2");
  EXPECT_EQ(settings.collaborationMode, "plan");
  EXPECT_EQ(settings.effort, std::nullopt);
  EXPECT_EQ(toRequester[1].room, room);
  EXPECT_EQ(toRequester[1].project, host->rooms().at(room).project);
  EXPECT_EQ(toRequester[1].threadSettings, settings);
  EXPECT_NE(toRequester[1].request, request.request);
  const auto toOther = packetsTo(other);
  ASSERT_EQ(kinds(toOther), std::vector<std::string>{"threadSettingsChanged"});
  EXPECT_EQ(toOther[0].threadSettings, settings);
  EXPECT_NE(toOther[0].request, toRequester[1].request);
  EXPECT_TRUE(brokerCalls("loadModelConfig").empty());
  EXPECT_TRUE(brokerCalls("updateThreadSettings").empty());
}

// --- Settings of a chat without a thread -------------------------------------------

TEST_F(ModelConfigTest, PendingEditsMerge) {
  struct Case {
    const char* name;
    std::optional<CodexConfigEdit> pending;
    CodexConfigEdit edit;
    CodexConfigEdit merged;
  };
  const Case cases[] = {
      {"the first edit", std::nullopt, {.model = "m2", .effort = "", .expectedVersion = "v9"},
       {.model = "m2", .threadScoped = true}},
      {"an empty model keeps the earlier one",
       CodexConfigEdit{.model = "m2", .effort = "low", .threadScoped = true},
       {.model = "", .approval = "never"},
       {.model = "m2", .effort = "low", .approval = "never", .threadScoped = true}},
      {"later values win, the first version stays",
       CodexConfigEdit{.model = "m2", .access = "read-only", .collaborationMode = "plan", .expectedVersion = "v1"},
       {.model = "m3", .access = "workspace-write", .collaborationMode = "default", .threadScoped = false,
        .expectedVersion = "v2"},
       {.model = "m3", .access = "workspace-write", .collaborationMode = "default", .threadScoped = true,
        .expectedVersion = "v1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProjectChatHost::mergePendingSettingsEdit(c.edit, c.pending), c.merged) << c.name;
  }
}

TEST_F(ModelConfigTest, SettingsOfAChatWithoutAThread) {
  CodexAccessConfig named;
  named.selected = "custom";
  named.approval = "on-request";
  named.namedProfiles = true;
  CodexAccessConfig classic = named;
  classic.namedProfiles = false;
  CodexModelConfigSummary cache = configOf("m1", "high").summary;
  struct Case {
    const char* name;
    std::optional<CodexAccessConfig> access;  // of the cache
    bool cached;
    std::optional<CodexConfigEdit> pending;
    ChatThreadLiveSettings expected;  // threadID, cwd, isWorktree, ownerKind added below
  };
  const Case cases[] = {
      {"no cache, no pending edit", std::nullopt, false, std::nullopt, {.collaborationMode = "default"}},
      {"the cache only", named, true, std::nullopt,
       {.model = "m1", .effort = "high", .approvalPolicy = "on-request", .permissionsProfile = "custom",
        .collaborationMode = "default"}},
      {"a pending model keeps the cache's effort", std::nullopt, true, CodexConfigEdit{.model = "m2"},
       {.model = "m2", .effort = "high", .collaborationMode = "default"}},
      {"an empty pending model counts", std::nullopt, true, CodexConfigEdit{.model = ""},
       {.model = "", .effort = "high", .collaborationMode = "default"}},
      {"a built-in access in any form", named, true, CodexConfigEdit{.access = ":workspace"},
       {.model = "m1", .effort = "high", .approvalPolicy = "on-request", .sandboxMode = "workspace-write",
        .collaborationMode = "default"}},
      {"a profile name with named profiles", named, true, CodexConfigEdit{.access = "team", .approval = "never"},
       {.model = "m1", .effort = "high", .approvalPolicy = "never", .permissionsProfile = "team",
        .collaborationMode = "default"}},
      {"a profile name without named profiles", classic, true, CodexConfigEdit{.access = "team"},
       {.model = "m1", .effort = "high", .approvalPolicy = "on-request", .sandboxMode = "team",
        .collaborationMode = "default"}},
      {"no access configuration", std::nullopt, true, CodexConfigEdit{.access = "team", .collaborationMode = "plan"},
       {.model = "m1", .effort = "high", .collaborationMode = "plan"}},
  };
  const auto project = this->project("app");
  for (const bool worktree : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (worktree ? " (worktree)" : ""));
      cache.access = c.access;
      ProjectChatHostTestAccess::configCache(*host) = c.cached ? std::optional(cache) : std::nullopt;
      ActiveRoom room{.id = Uuid::random(), .project = "p", .name = "app", .thread = std::nullopt};
      room.pendingSettingsEdit = c.pending;
      if (worktree) room.cwdOverride = temp.path() / "worktree";
      ChatThreadLiveSettings expected = c.expected;
      expected.cwd = worktree ? (temp.path() / "worktree").string() : project.directory.string();
      expected.isWorktree = worktree;
      expected.ownerKind = "ours";
      EXPECT_EQ(host->pendingThreadSettings(room, project), expected);
    }
  }
}

}  // namespace
}  // namespace hx::test
