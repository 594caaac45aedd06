// Codex's model settings against a scripted app-server: what is read from
// each answer, which edits are refused (and that nothing is written then),
// the one batch write with its re-read and verification, the fallbacks of
// older servers, and the broker's refusal to touch a private app-server.

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using namespace CodexModelConfig;

Json parsed(const char* text) { return Json::parse(text); }

// Answers each method from its own queue; the last answer of a queue
// repeats. An answer with "__error" is thrown as the server's error.
class ScriptedServer {
 public:
  void on(const std::string& method, Json answer) { answers[method].push_back(std::move(answer)); }
  void fails(const std::string& method, std::int64_t code, const std::string& message) {
    on(method, Json{{"__error", Json{{"code", code}, {"message", message}}}});
  }

  Task<RPCObject> call(std::string method, RPCObject params) {
    sent.push_back({method, params.value});
    auto& queue = answers[method];
    if (queue.empty()) throw StudioCLIError(-32601, "Method not found: " + method);
    Json answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    if (answer.contains("__error")) {
      throw StudioCLIError(answer["__error"]["code"].get<std::int64_t>(),
                           answer["__error"]["message"].get<std::string>());
    }
    co_return RPCObject{answer};
  }

  CodexModelConfig::Call caller() {
    return [this](std::string method, RPCObject params) { return call(std::move(method), std::move(params)); };
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> result;
    for (const auto& [method, params] : sent) result.push_back(method);
    return result;
  }
  const Json* lastParams(const std::string& method) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first == method) return &it->second;
    }
    return nullptr;
  }

  std::map<std::string, std::deque<Json>> answers;
  std::vector<std::pair<std::string, Json>> sent;
};

// A server of a current Codex: a user layer with a version and file, two
// models, requirements and named profiles.
void scriptCurrentServer(ScriptedServer& server, Json config = parsed(R"({"model":"m1","model_reasoning_effort":"high"})")) {
  server.on("config/read", Json{{"config", config},
                                {"layers", parsed(R"([{"name":{"type":"system","file":"/etc/codex/config.toml"}},
                                  {"name":{"type":"user","file":"/home/u/.codex/config.toml"},"version":"v1"}])")}});
  server.on("model/list", parsed(R"({"data":[
      {"model":"m1","displayName":"M One","supportedReasoningEfforts":[{"reasoningEffort":"low"},"high"],"isDefault":true},
      {"model":"m2","supportedReasoningEfforts":["low"]},
      {"model":"m3","supportedReasoningEfforts":[]}]})"));
  server.on("configRequirements/read", parsed(R"({"requirements":{"allowedApprovalPolicies":["on-request","never"]}})"));
  server.on("permissionProfile/list", parsed(R"({"data":[{"id":":read-only","allowed":true},
      {"id":":workspace","allowed":true,"description":"Workspace"},{"id":":danger-full-access","allowed":false}]})"));
}

class CodexModelConfigTest : public testing::Test {
 protected:
  // Runs a load to its end; the error it threw, if any, is kept.
  std::optional<Loaded> run(std::optional<CodexConfigEdit> edit) {
    std::optional<Loaded> result;
    error = nullptr;
    spawn(loop, "load", [&]() -> Task<void> {
      try {
        result = co_await load(server.caller(), "/home/u", edit);
      } catch (...) {
        error = std::current_exception();
      }
    });
    loop.runUntilIdle();
    return result;
  }

  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  ManualEventLoop loop;
  ScriptedServer server;
  std::exception_ptr error;
};

TEST(CodexModelOptionTest, EntriesAreReadLeniently) {
  struct Case {
    const char* entry;
    std::optional<Json> expected;  // toJson of the option; nothing when skipped
  };
  const Case cases[] = {
      {R"({"model":"","id":"x"})", std::nullopt},
      {R"({"id":"i1"})", Json(CodexModelOption{"i1", "i1", "", {}, "", false, std::nullopt}.toJson())},
      {R"({"model":"m","hidden":true})", std::nullopt},
      {R"({"model":7})", std::nullopt},
      {R"({"model":"m","displayName":"  \n ","supportedReasoningEfforts":[{"reasoningEffort":"low"},"high",3,{}],
          "description":"d","defaultReasoningEffort":"low","isDefault":true,"inputModalities":["text","image"]})",
       Json(CodexModelOption{"m", "m", "d", {"low", "high"}, "low", true, std::vector<std::string>{"text", "image"}}
                .toJson())},
      {R"({"model":"m","displayName":" M\n","isDefault":"yes","inputModalities":["text",1]})",
       Json(CodexModelOption{"m", "M", "", {}, "", false, std::nullopt}.toJson())},
  };
  for (const auto& c : cases) {
    auto option = modelOptionFromEntry(parsed(c.entry));
    EXPECT_EQ(option ? std::optional<Json>(option->toJson()) : std::nullopt, c.expected) << c.entry;
  }
}

TEST(CodexModelOptionTest, LookupsByIdAndDefault) {
  std::vector<CodexModelOption> options{{"a", "a", "", {}, "", false, {}}, {"b", "b", "", {}, "", true, {}},
                                        {"c", "c", "", {}, "", true, {}}};
  EXPECT_EQ(modelOption(std::string("c"), options)->id, "c");
  EXPECT_FALSE(modelOption(std::string("C"), options));
  EXPECT_FALSE(modelOption(std::nullopt, options));
  EXPECT_EQ(defaultModelOption(options)->id, "b");
  EXPECT_FALSE(defaultModelOption({}));
}

TEST(CodexConfigReadTest, UserLayerOverlayAndPrefix) {
  struct Case {
    const char* name;
    const char* result;
    const char* model;
    const char* prefix;
    std::optional<std::string> version;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"no layers, no profile", R"({"config":{"model":"a"}})", "a", "", std::nullopt, std::nullopt},
      {"active profile object laid over",
       R"({"config":{"model":"a","profile":"work","profiles":{"work":{"model":"w"},"odd":3}},
           "layers":[{"name":{"type":"user","file":"/f"},"version":"v"}]})",
       "w", "profiles.work.", "v", "/f"},
      {"active profile not an object", R"({"config":{"model":"a","profile":"work","profiles":{"work":1}}})", "a", "",
       std::nullopt, std::nullopt},
      {"user layer of a profile: nothing laid over",
       R"({"config":{"model":"a","profile":"work","profiles":{"work":{"model":"w"}}},
           "layers":[{"name":{"type":"user","file":"/p","profile":"work"},"version":"v2"}]})",
       "a", "", "v2", "/p"},
      {"disabled user layer skipped",
       R"({"config":{"model":"a"},"layers":[{"name":{"type":"user","file":"/x"},"version":"v0","disabledReason":"off"},
           {"name":{"type":"user","file":"/y"},"version":7}]})",
       "a", "", std::nullopt, "/y"},
  };
  for (const auto& c : cases) {
    ConfigRead read = configReadFromResult(RPCObject{parsed(c.result)});
    EXPECT_EQ(read.configuration.value("model", ""), c.model) << c.name;
    EXPECT_EQ(read.keyPrefix, c.prefix) << c.name;
    EXPECT_EQ(read.version, c.version) << c.name;
    EXPECT_EQ(read.file, c.file) << c.name;
  }
  try {
    configReadFromResult(RPCObject{parsed(R"({"config":[]})")});
    FAIL() << "a config that is no object was read";
  } catch (const PlatformFileError& e) {
    EXPECT_EQ(e.code(), PlatformFileError::Code::fileReadCorruptFile);
  }
}

TEST(CodexConfigValidationTest, OrderAndEdits) {
  std::vector<CodexModelOption> models{{"m1", "m1", "", {"low", "high"}, "", true, {}},
                                       {"m2", "m2", "", {"low"}, "", false, {}},
                                       {"m3", "m3", "", {}, "", false, {}}};
  CodexAccessConfig named;
  named.namedProfiles = true;
  named.profiles = {{":workspace", std::nullopt, true}, {":danger-full-access", std::nullopt, false}};
  named.approvals = {"on-request", "never"};
  CodexAccessConfig classic = named;
  classic.namedProfiles = false;
  classic.profiles = {{"read-only", std::nullopt, true}, {"workspace-write", std::nullopt, true}};

  struct Case {
    const char* name;
    CodexConfigEdit edit;
    const char* config;
    bool namedProfiles;
    const char* expected;  // the error text, or the edits' JSON
  };
  auto edit = [](std::optional<std::string> model, std::optional<std::string> effort,
                 std::optional<std::string> access, std::optional<std::string> approval,
                 std::optional<std::string> version = std::nullopt) {
    CodexConfigEdit e;
    e.model = std::move(model);
    e.effort = std::move(effort);
    e.access = std::move(access);
    e.approval = std::move(approval);
    e.expectedVersion = std::move(version);
    return e;
  };
  const char* base = R"({"model":"m1","model_reasoning_effort":"high","sandbox_mode":"workspace-write"})";
  const Case cases[] = {
      {"stale version before all else", edit("nope", "x", ":danger-full-access", "bad", "v0"), base, true,
       "Settings changed. Reload and save."},
      {"version matches", edit(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "v1"), base, true, "[]"},
      {"unknown model before access", edit("nope", std::nullopt, ":danger-full-access", std::nullopt), base, true,
       "Model not found: nope."},
      {"effort the model lacks", edit("m2", "high", std::nullopt, std::nullopt), base, true,
       "m2 doesn't support high."},
      {"a model without efforts refuses every effort", edit("m3", "low", std::nullopt, std::nullopt), base, true,
       "m3 doesn't support low."},
      {"effort alone checks the configured model", edit(std::nullopt, "low", std::nullopt, std::nullopt),
       R"({"model":"m2"})", true,
       R"([{"keyPath":"model_reasoning_effort","value":"low","mergeStrategy":"upsert"}])"},
      {"effort alone without a model checks the default", edit(std::nullopt, "medium", std::nullopt, std::nullopt),
       "{}", true, "m1 doesn't support medium."},
      {"model switch clears an effort it lacks", edit("m2", std::nullopt, std::nullopt, std::nullopt), base, true,
       R"([{"keyPath":"model","value":"m2","mergeStrategy":"upsert"},
           {"keyPath":"model_reasoning_effort","value":null,"mergeStrategy":"upsert"}])"},
      {"model switch keeps an effort it offers", edit("m2", std::nullopt, std::nullopt, std::nullopt),
       R"({"model_reasoning_effort":"low"})", true,
       R"([{"keyPath":"model","value":"m2","mergeStrategy":"upsert"}])"},
      {"disallowed access", edit(std::nullopt, std::nullopt, ":danger-full-access", std::nullopt), base, true,
       "Not allowed."},
      {"named access clears the sandbox mode", edit(std::nullopt, std::nullopt, ":workspace", "never"), base, true,
       R"([{"keyPath":"sandbox_mode","value":null,"mergeStrategy":"upsert"},
           {"keyPath":"default_permissions","value":":workspace","mergeStrategy":"upsert"},
           {"keyPath":"approval_policy","value":"never","mergeStrategy":"upsert"}])"},
      {"classic access writes the sandbox mode", edit(std::nullopt, std::nullopt, "read-only", std::nullopt), base,
       false, R"([{"keyPath":"sandbox_mode","value":"read-only","mergeStrategy":"upsert"}])"},
      {"approval not offered", edit(std::nullopt, std::nullopt, ":workspace", "untrusted"), base, true,
       "Not allowed."},
  };
  for (const auto& c : cases) {
    ConfigRead read;
    read.configuration = parsed(c.config);
    read.version = "v1";
    std::string got;
    try {
      got = validateEdit(c.edit, read, models, c.namedProfiles ? named : classic).dump();
    } catch (const StudioModelConfigError& e) {
      got = e.what();
    }
    std::string expected = c.expected[0] == '[' ? parsed(c.expected).dump() : c.expected;
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(CodexConfigValidationTest, ProfilePrefixGoesInFrontOfEveryKey) {
  Json edits = Json::array();
  appendConfigEdit("model", "m", edits, "profiles.work.");
  appendConfigEdit("model_reasoning_effort", nullptr, edits, "profiles.work.");
  EXPECT_EQ(edits, parsed(R"([{"keyPath":"profiles.work.model","value":"m","mergeStrategy":"upsert"},
      {"keyPath":"profiles.work.model_reasoning_effort","value":null,"mergeStrategy":"upsert"}])"));
}

TEST_F(CodexModelConfigTest, SummaryOfTheCurrentServer) {
  scriptCurrentServer(server, parsed(R"({"model":"m1","sandbox_mode":"workspace-write","approval_policy":{"x":1}})"));
  auto loaded = run(std::nullopt);
  ASSERT_TRUE(loaded) << errorText();
  const auto& summary = loaded->summary;
  EXPECT_EQ(summary.selectedModel, "m1");
  EXPECT_EQ(summary.selectedEffort, std::nullopt);
  EXPECT_EQ(summary.version, "v1");
  EXPECT_EQ(loaded->file, "/home/u/.codex/config.toml");
  ASSERT_EQ(summary.availableModels.size(), 3u);
  EXPECT_EQ(summary.availableModels[0].displayName, "M One");
  ASSERT_TRUE(summary.access);
  EXPECT_TRUE(summary.access->namedProfiles);
  EXPECT_EQ(summary.access->selected, ":workspace");
  EXPECT_EQ(summary.access->approval, "granular");
  EXPECT_EQ(summary.access->approvals, (std::vector<std::string>{"on-request", "never"}));
  EXPECT_EQ(summary.access->profiles[1].description, "Workspace");
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"config/read", "model/list", "configRequirements/read",
                                                        "permissionProfile/list"}));
  EXPECT_EQ(*server.lastParams("config/read"), parsed(R"({"cwd":"/home/u","includeLayers":true})"));
  EXPECT_EQ(*server.lastParams("permissionProfile/list"), parsed(R"({"cwd":"/home/u"})"));
}

TEST_F(CodexModelConfigTest, OlderServersFallBackToTheClassicModes) {
  struct Case {
    const char* name;
    std::int64_t code;
    std::string message;
    std::optional<Json> requirements;
    std::vector<bool> allowed;
  };
  const Case cases[] = {
      {"-32601 without requirements", -32601, "Method not found", std::nullopt, {true, true, true}},
      {"unknown variant with requirements", -32600,
       "Invalid request: unknown variant `permissionProfile/list`, expected one of `initialize`",
       parsed(R"({"requirements":{"allowedSandboxModes":["read-only"]}})"), {true, false, false}},
  };
  for (const auto& c : cases) {
    server = ScriptedServer{};
    server.on("config/read", parsed(R"({"config":{"sandbox_mode":"read-only"}})"));
    server.on("model/list", parsed(R"({"data":[]})"));
    if (c.requirements) {
      server.on("configRequirements/read", *c.requirements);
    } else {
      server.fails("configRequirements/read", c.code, "Invalid request: unknown variant `configRequirements/read`");
    }
    server.fails("permissionProfile/list", c.code, c.message);
    auto loaded = run(std::nullopt);
    ASSERT_TRUE(loaded) << c.name << ": " << errorText();
    const auto& access = *loaded->summary.access;
    EXPECT_FALSE(access.namedProfiles) << c.name;
    ASSERT_EQ(access.profiles.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(access.profiles[i].id, CodexAccessConfig::defaultAccessIDs[i]) << c.name;
      EXPECT_EQ(access.profiles[i].allowed, c.allowed[i]) << c.name << " " << i;
    }
    EXPECT_EQ(access.selected, "read-only") << c.name;
    EXPECT_EQ(access.approvals.size(), 3u) << c.name;
    EXPECT_EQ(loaded->summary.version, std::nullopt) << c.name;
  }
}

TEST_F(CodexModelConfigTest, OtherErrorsOfTheAccessReadAreThrown) {
  scriptCurrentServer(server);
  server.answers.erase("permissionProfile/list");
  server.fails("permissionProfile/list", -32000, "boom");
  run(std::nullopt);
  EXPECT_EQ(errorText(), "boom");
}

TEST_F(CodexModelConfigTest, RepeatedCursors) {
  // The model list stops at a cursor seen before and keeps what it has.
  scriptCurrentServer(server);
  server.answers["model/list"] = {parsed(R"({"data":[{"model":"a"}],"nextCursor":"c1"})"),
                                  parsed(R"({"data":[{"model":"b"}],"nextCursor":"c1"})")};
  auto loaded = run(std::nullopt);
  ASSERT_TRUE(loaded) << errorText();
  EXPECT_EQ(loaded->summary.availableModels.size(), 2u);
  EXPECT_EQ(*server.lastParams("model/list"), parsed(R"({"limit":100,"cursor":"c1"})"));

  // The profile list fails the whole read on a repeated cursor.
  server = ScriptedServer{};
  scriptCurrentServer(server);
  server.answers["permissionProfile/list"] = {parsed(R"({"data":[],"nextCursor":"p"})")};
  run(std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(errorText(), PlatformFileError::text(PlatformFileError::Code::fileReadCorruptFile));

  // And so does a page without "data".
  server = ScriptedServer{};
  scriptCurrentServer(server);
  server.answers["permissionProfile/list"] = {parsed(R"({})")};
  run(std::nullopt);
  EXPECT_EQ(errorText(), PlatformFileError::text(PlatformFileError::Code::fileReadCorruptFile));
}

TEST_F(CodexModelConfigTest, AWriteIsOneBatchThenAReRead) {
  scriptCurrentServer(server);
  server.on("config/batchWrite", parsed(R"({"status":"ok"})"));
  // The second read shows the written values and a new version.
  server.answers["config/read"].push_back(parsed(
      R"({"config":{"model":"m2","default_permissions":":workspace"},
          "layers":[{"name":{"type":"user","file":"/home/u/.codex/config.toml"},"version":"v2"}]})"));
  CodexConfigEdit edit;
  edit.model = "m2";
  edit.access = ":workspace";
  edit.expectedVersion = "v1";
  auto loaded = run(edit);
  ASSERT_TRUE(loaded) << errorText();
  EXPECT_EQ(loaded->summary.version, "v2");
  EXPECT_EQ(loaded->summary.access->selected, ":workspace");
  EXPECT_EQ(*server.lastParams("config/batchWrite"), parsed(R"({"edits":[
      {"keyPath":"model","value":"m2","mergeStrategy":"upsert"},
      {"keyPath":"model_reasoning_effort","value":null,"mergeStrategy":"upsert"},
      {"keyPath":"default_permissions","value":":workspace","mergeStrategy":"upsert"}],
      "reloadUserConfig":true,"expectedVersion":"v1","filePath":"/home/u/.codex/config.toml"})"));
  EXPECT_EQ(server.methods().back(), "config/read");
  EXPECT_EQ(server.methods().size(), 6u);
}

TEST_F(CodexModelConfigTest, WriteStatuses) {
  struct Case {
    const char* name;
    const char* status;
    const char* reread;  // the configuration after the write
    const char* expectedError;
  };
  const Case cases[] = {
      {"ok and in force", R"({"status":"ok"})", R"({"model":"m2"})", ""},
      {"okOverridden but in force", R"({"status":"okOverridden"})", R"({"model":"m2"})", ""},
      {"okOverridden by another layer", R"({"status":"okOverridden"})", R"({"model":"m1"})",
       "Settings changed. Reload and save."},
      {"another status", R"({"status":"failed"})", R"({"model":"m2"})",
       PlatformFileError::text(PlatformFileError::Code::fileWriteUnknown)},
      {"no status", R"({})", R"({"model":"m2"})", PlatformFileError::text(PlatformFileError::Code::fileWriteUnknown)},
  };
  for (const auto& c : cases) {
    server = ScriptedServer{};
    scriptCurrentServer(server, parsed(R"({"model":"m1"})"));
    server.on("config/batchWrite", parsed(c.status));
    server.answers["config/read"].push_back(Json{{"config", parsed(c.reread)}});
    CodexConfigEdit edit;
    edit.model = "m2";
    auto loaded = run(edit);
    EXPECT_EQ(errorText(), c.expectedError) << c.name;
    EXPECT_EQ(loaded.has_value(), std::string(c.expectedError).empty()) << c.name;
  }
}

TEST_F(CodexModelConfigTest, RefusedEditsWriteNothing) {
  scriptCurrentServer(server);
  server.on("config/batchWrite", parsed(R"({"status":"ok"})"));
  CodexConfigEdit edit;
  edit.approval = "untrusted";
  run(edit);
  EXPECT_EQ(errorText(), "Not allowed.");
  EXPECT_EQ(server.lastParams("config/batchWrite"), nullptr);

  // An edit that names no setting is checked and verified, unwritten.
  CodexConfigEdit versionOnly;
  versionOnly.expectedVersion = "v1";
  auto loaded = run(versionOnly);
  ASSERT_TRUE(loaded) << errorText();
  EXPECT_EQ(loaded->summary.version, "v1");
  EXPECT_EQ(server.lastParams("config/batchWrite"), nullptr);
}

TEST_F(CodexModelConfigTest, AnActiveProfileIsWhereTheEditLands) {
  server.on("config/read", parsed(R"({"config":{"model":"m1","profile":"work","profiles":{"work":{"model":"m1"}}}})"));
  server.on("model/list", parsed(R"({"data":[{"model":"m1"},{"model":"m2"}]})"));
  server.on("configRequirements/read", parsed(R"({})"));
  server.on("permissionProfile/list", parsed(R"({"data":[]})"));
  server.on("config/batchWrite", parsed(R"({"status":"ok"})"));
  server.answers["config/read"].push_back(
      parsed(R"({"config":{"model":"m1","profile":"work","profiles":{"work":{"model":"m2"}}}})"));
  CodexConfigEdit edit;
  edit.model = "m2";
  auto loaded = run(edit);
  ASSERT_TRUE(loaded) << errorText();
  EXPECT_EQ(loaded->summary.selectedModel, "m2");
  EXPECT_EQ((*server.lastParams("config/batchWrite"))["edits"][0]["keyPath"], "profiles.work.model");
}

// The broker reads and writes only through the shared app-server.
class ScriptedTransport final : public CodexRPCTransport {
 public:
  ScriptedTransport(bool shared, ScriptedServer& server) : shared_(shared), server_(server) {}
  bool isAlive() const override { return true; }
  bool isShared() const override { return shared_; }
  std::optional<std::string> serverUserAgent() const override { return std::nullopt; }
  Task<RPCObject> call(std::string method, RPCObject params) override {
    return server_.call(std::move(method), std::move(params));
  }
  void respond(const RPCValue&, const RPCObject&) override {}
  void respondError(const RPCValue&, std::int64_t, const std::string&) override {}
  void close() override {}

 private:
  bool shared_;
  ScriptedServer& server_;
};

TEST_F(CodexModelConfigTest, TheBrokerReadsOnlyTheSharedServer) {
  for (bool shared : {false, true}) {
    server = ScriptedServer{};
    scriptCurrentServer(server);
    HostCodexBroker::Options options;
    options.transportFactory = [this, shared]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      co_return std::make_shared<ScriptedTransport>(shared, server);
    };
    auto broker = HostCodexBroker::create(loop, std::move(options));
    std::optional<CodexModelConfigSummary> summary;
    bool done = false;
    spawn(loop, "broker load", [&]() -> Task<void> {
      std::optional<CodexModelConfig::Loaded> loaded = co_await broker->loadModelConfig(std::nullopt);
      if (loaded) summary = loaded->summary;
      done = true;
    });
    loop.runUntilIdle();
    ASSERT_TRUE(done) << shared;
    EXPECT_EQ(summary.has_value(), shared);
    if (shared) {
      EXPECT_EQ(summary->selectedModel, "m1");
    } else {
      EXPECT_TRUE(server.sent.empty());
    }
  }
}

// A failure once "config/batchWrite" went out may hide a saved edit, so the
// broker says so; failures before it and refusals come through unchanged.
TEST_F(CodexModelConfigTest, TheBrokerTellsAFailureAfterTheWriteWasSent) {
  struct Case {
    const char* name;
    const char* failingMethod;  // none: the edit is refused
    const char* expected;
  };
  const Case cases[] = {
      {"lost write answer", "config/batchWrite", "unconfirmed: The connection closed."},
      {"failed re-read", "config/read", "unconfirmed: The connection closed."},
      {"failed first read", "config/read#first", "StudioCLIError: The connection closed."},
      {"refused edit", nullptr, "refused: Model not found: m9."},
  };
  for (const Case& c : cases) {
    server = ScriptedServer{};
    scriptCurrentServer(server);
    server.on("config/batchWrite", Json{{"status", "ok"}});
    const std::string failing = c.failingMethod ? c.failingMethod : "";
    if (failing == "config/read#first") {
      server.answers["config/read"].clear();
      server.fails("config/read", -1, "The connection closed.");
    } else if (failing == "config/read") {
      // The first read answers, the re-read after the write fails.
      server.fails("config/read", -1, "The connection closed.");
    } else if (!failing.empty()) {
      server.answers[failing].clear();
      server.fails(failing, -1, "The connection closed.");
    }
    HostCodexBroker::Options options;
    options.transportFactory = [this]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      co_return std::make_shared<ScriptedTransport>(true, server);
    };
    auto broker = HostCodexBroker::create(loop, std::move(options));
    CodexConfigEdit edit;
    edit.model = failing.empty() ? "m9" : "m2";
    std::string outcome = "(none)";
    spawn(loop, "broker write", [&]() -> Task<void> {
      try {
        co_await broker->loadModelConfig(edit);
        outcome = "saved";
      } catch (const StudioModelConfigWriteUnconfirmed& e) {
        outcome = std::string("unconfirmed: ") + e.what();
      } catch (const StudioModelConfigError& e) {
        outcome = std::string("refused: ") + e.what();
      } catch (const StudioCLIError& e) {
        outcome = "StudioCLIError: " + e.message();
      }
    });
    loop.runUntilIdle();
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hx
