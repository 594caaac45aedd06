#pragma once

// Codex's model settings as remote devices see and change them: the model,
// its reasoning effort, the access (sandbox mode or named permission
// profile) and the approval policy. One reading, validating, writing and
// verifying core over any way of calling the app-server, so that the broker
// (on the shared app-server) and the per-job client (on a private one) give
// the same answers and refuse the same edits.
//
// Nothing is cached: every load reads afresh. Calls go one after another.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/codex_model_config.h"
#include "host/codex/rpc/rpc_value.h"
#include "platform/runtime/task.h"

namespace hx {

// A refused model-settings change. what() is the text devices show.
class StudioModelConfigError : public Error {
 public:
  enum class Kind { unknownModel, unsupportedEffort, emptyModel, invalidPermission, conflict };

  static StudioModelConfigError unknownModel(const std::string& model);
  static StudioModelConfigError unsupportedEffort(const std::string& model, const std::string& effort);
  static StudioModelConfigError emptyModel();
  static StudioModelConfigError invalidPermission();
  static StudioModelConfigError conflict();

  Kind kind() const { return kind_; }

 private:
  StudioModelConfigError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
};

// A model-settings write that failed after "config/batchWrite" was sent:
// whether it was saved is unknown, so it must not be written again
// elsewhere. what() is the failure's own text.
class StudioModelConfigWriteUnconfirmed : public Error {
 public:
  using Error::Error;
};

namespace CodexModelConfig {

// Sends one request and waits for its result; throws the call's error.
using Call = std::function<Task<RPCObject>(std::string method, RPCObject params)>;

// What "config/read" says, with the active profile laid over.
struct ConfigRead {
  // The effective configuration; with an active profile its entries win.
  Json configuration = Json::object();
  // "profiles.<name>." when a profile was laid over: in front of every key
  // written, so an edit lands where it takes effect.
  std::string keyPrefix;
  // Of the user layer.
  std::optional<std::string> version;
  std::optional<std::string> file;
};

// The reading of a "config/read" result; throws fileReadCorruptFile when
// "config" is no object.
ConfigRead configReadFromResult(const RPCObject& result);
Task<ConfigRead> readConfig(const Call& call, const std::filesystem::path& home);

// One "model/list" entry; nothing for an entry without a usable id or a
// hidden one.
std::optional<CodexModelOption> modelOptionFromEntry(const Json& entry);
Task<std::vector<CodexModelOption>> listModels(const Call& call);

Task<CodexAccessConfig> readAccessConfig(const Call& call, const std::filesystem::path& home);

// Appends {"keyPath": prefix + key, "value": value, "mergeStrategy": "upsert"}.
void appendConfigEdit(std::string_view key, Json value, Json& edits, std::string_view keyPrefix);

// Checks an edit against what was read and gives the write's entries in
// order (possibly none); throws the first StudioModelConfigError.
Json validateEdit(const CodexConfigEdit& edit, const ConfigRead& read, const std::vector<CodexModelOption>& models,
                  const CodexAccessConfig& access);

CodexModelConfigSummary summarize(const ConfigRead& read, const std::vector<CodexModelOption>& models,
                                  const CodexAccessConfig& access);

// Throws conflict unless the summary shows every value the edit asked for.
void verify(const CodexModelConfigSummary& summary, const CodexConfigEdit& edit);

struct Loaded {
  CodexModelConfigSummary summary;
  // The user layer's configuration file, of the first read.
  std::optional<std::string> file;
};

// Reads everything; with an edit validates it, writes it in one
// "config/batchWrite", reads again and verifies.
Task<Loaded> load(Call call, std::filesystem::path home, std::optional<CodexConfigEdit> edit);

}  // namespace CodexModelConfig

// The first option whose id equals `id` exactly.
std::optional<CodexModelOption> modelOption(const std::optional<std::string>& id,
                                            const std::vector<CodexModelOption>& options);
// The first option marked as the default.
std::optional<CodexModelOption> defaultModelOption(const std::vector<CodexModelOption>& options);

}  // namespace hx
