// Readers of Codex's answers and the few values the broker builds from
// settings.

#include <array>
#include <string_view>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "platform/runtime/cancel.h"

namespace hx::CodexAnswerReaders {
namespace {

// Where a setting is looked up: the answer's top level (R) or its "thread"
// object (T, which is R itself when the answer has none).
enum class Scope { response, thread };
struct SettingKey {
  Scope scope;
  std::string_view key;
};
template <std::size_t N>
using SettingKeys = std::array<SettingKey, N>;

// The order in which each setting's sources are read; the first value of the
// right type decides.
constexpr SettingKeys<2> cwdKeys{{{Scope::thread, "cwd"}, {Scope::response, "cwd"}}};
constexpr SettingKeys<2> modelKeys{{{Scope::response, "model"}, {Scope::thread, "model"}}};
constexpr SettingKeys<5> effortKeys{{{Scope::response, "effort"},
                                     {Scope::response, "reasoningEffort"},
                                     {Scope::response, "reasoning_effort"},
                                     {Scope::thread, "reasoningEffort"},
                                     {Scope::thread, "reasoning_effort"}}};
constexpr SettingKeys<4> approvalTextKeys{{{Scope::response, "approvalPolicy"},
                                           {Scope::response, "approval_policy"},
                                           {Scope::thread, "approvalPolicy"},
                                           {Scope::thread, "approval_policy"}}};
// A policy given as an object is a granular one.
constexpr SettingKeys<3> approvalObjectKeys{
    {{Scope::response, "approvalPolicy"}, {Scope::response, "approval_policy"}, {Scope::thread, "approvalPolicy"}}};
constexpr SettingKeys<2> permissionProfileKeys{
    {{Scope::response, "activePermissionProfile"}, {Scope::thread, "activePermissionProfile"}}};
constexpr SettingKeys<5> sandboxObjectKeys{{{Scope::response, "sandboxPolicy"},
                                            {Scope::response, "sandbox_policy"},
                                            {Scope::response, "sandbox"},
                                            {Scope::thread, "sandboxPolicy"},
                                            {Scope::thread, "sandbox"}}};
constexpr SettingKeys<2> sandboxTextKeys{{{Scope::response, "sandbox"}, {Scope::thread, "sandbox"}}};
constexpr SettingKeys<3> collaborationModeKeys{{{Scope::response, "collaborationMode"},
                                                {Scope::response, "collaboration_mode"},
                                                {Scope::thread, "collaborationMode"}}};

// Codex's sandbox policy types and the access ids they stand for; another
// type is taken as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> sandboxTypeAccessIDs{{
    {"readOnly", "read-only"},
    {"workspaceWrite", "workspace-write"},
    {"dangerFullAccess", "danger-full-access"},
}};

class SettingSources {
 public:
  SettingSources(const Json& response)
      : response_(response), thread_(response.contains("thread") && response.at("thread").is_object()
                                         ? response.at("thread")
                                         : response) {}

  template <std::size_t N>
  const std::string* firstString(const SettingKeys<N>& keys) const {
    for (const auto& source : keys) {
      const Json* value = lookUp(source);
      if (value != nullptr && value->is_string()) return &value->get_ref<const std::string&>();
    }
    return nullptr;
  }
  template <std::size_t N>
  const Json* firstObject(const SettingKeys<N>& keys) const {
    for (const auto& source : keys) {
      const Json* value = lookUp(source);
      if (value != nullptr && value->is_object()) return value;
    }
    return nullptr;
  }

 private:
  const Json* lookUp(const SettingKey& source) const {
    const Json& holder = source.scope == Scope::response ? response_ : thread_;
    if (!holder.is_object()) return nullptr;
    const auto found = holder.find(source.key);
    return found == holder.end() ? nullptr : &*found;
  }

  const Json& response_;
  const Json& thread_;
};

// A non-empty text replaces the setting; an empty one keeps it.
void replaceWhenNotEmpty(std::optional<std::string>& setting, const std::string* text) {
  if (text != nullptr && !text->empty()) setting = *text;
}

const std::string* stringMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool isRunningStatus(std::string_view status) {
  return status == "inprogress" || status == "in_progress" || status == "running";
}

}  // namespace

ChatThreadLiveSettings parseLiveSettings(const Json& response, ChatThreadLiveSettings base,
                                         const std::optional<std::string>& fallbackCwd,
                                         const std::optional<std::string>& ownerKind) {
  ChatThreadLiveSettings settings = std::move(base);
  const SettingSources sources(response);

  if (const std::string* cwd = sources.firstString(cwdKeys)) {
    settings.cwd = *cwd;
  } else if (fallbackCwd) {
    settings.cwd = *fallbackCwd;
  }
  replaceWhenNotEmpty(settings.model, sources.firstString(modelKeys));
  replaceWhenNotEmpty(settings.effort, sources.firstString(effortKeys));

  if (const std::string* policy = sources.firstString(approvalTextKeys)) {
    settings.approvalPolicy = *policy;
  } else if (sources.firstObject(approvalObjectKeys) != nullptr) {
    settings.approvalPolicy = "granular";
  }

  if (const Json* profile = sources.firstObject(permissionProfileKeys)) {
    if (const std::string* id = stringMember(*profile, "id")) settings.permissionsProfile = *id;
  }

  const Json* sandbox = sources.firstObject(sandboxObjectKeys);
  const std::string* sandboxType = sandbox != nullptr ? stringMember(*sandbox, "type") : nullptr;
  if (sandboxType != nullptr) {
    settings.sandboxMode = *sandboxType;
    for (const auto& [type, accessID] : sandboxTypeAccessIDs) {
      if (*sandboxType == type) settings.sandboxMode = std::string(accessID);
    }
  } else if (const std::string* text = sources.firstString(sandboxTextKeys)) {
    if (auto canonical = CodexAccessConfig::canonicalAccessID(*text)) settings.sandboxMode = std::move(canonical);
  }

  // Read last: a model and effort named by the collaboration mode win over
  // the top-level ones.
  if (const Json* mode = sources.firstObject(collaborationModeKeys)) {
    if (const std::string* word = stringMember(*mode, "mode")) {
      settings.collaborationMode = *word;
      const auto modeSettings = mode->find("settings");
      if (modeSettings != mode->end() && modeSettings->is_object()) {
        replaceWhenNotEmpty(settings.model, stringMember(*modeSettings, "model"));
        const std::string* effort = stringMember(*modeSettings, "reasoning_effort");
        if (effort == nullptr) effort = stringMember(*modeSettings, "reasoningEffort");
        replaceWhenNotEmpty(settings.effort, effort);
      }
    }
  }

  settings.ownerKind = ownerKind;
  return settings;
}

void applyConfigEdit(const std::optional<CodexConfigEdit>& edit, ChatThreadLiveSettings& settings) {
  if (!edit) return;
  const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  if (given(edit->model)) settings.model = edit->model;
  if (given(edit->effort)) settings.effort = edit->effort;
  if (given(edit->approval)) settings.approvalPolicy = edit->approval;
  if (given(edit->access)) {
    if (auto canonical = CodexAccessConfig::canonicalAccessID(edit->access)) {
      settings.sandboxMode = std::move(canonical);
    } else {
      settings.permissionsProfile = edit->access;
    }
  }
  if (given(edit->collaborationMode)) {
    settings.collaborationMode = Unicode::lowercased(*edit->collaborationMode) == "plan" ? "plan" : "default";
  }
}

std::optional<Json> sandboxPolicy(const std::string& accessID, const std::string& workingFolder) {
  const std::string id = CodexAccessConfig::canonicalAccessID(accessID).value_or(accessID);
  if (id == "read-only") return Json{{"type", "readOnly"}, {"networkAccess", false}};
  if (id == "workspace-write") {
    return Json{{"type", "workspaceWrite"},
                {"writableRoots", Json::array({workingFolder})},
                {"networkAccess", false},
                {"excludeTmpdirEnvVar", false},
                {"excludeSlashTmp", false}};
  }
  if (id == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  return std::nullopt;
}

std::string inputDisplayText(const Json* input) {
  if (input == nullptr || !isArrayOfObjects(*input)) return "";
  std::string text;
  bool first = true;
  for (const Json& item : *input) {
    const std::string* typeText = stringMember(item, "type");
    const std::string type = typeText != nullptr ? Unicode::lowercased(*typeText) : std::string();
    std::string part;
    if (type == "text") {
      const std::string* itemText = stringMember(item, "text");
      if (itemText == nullptr) continue;
      part = *itemText;
    } else if (type == "localimage" || type == "image") {
      part = "[Image]";
    } else if (type == "localaudio" || type == "audio") {
      part = "[Audio]";
    } else {
      continue;
    }
    if (!first) text += ' ';
    text += part;
    first = false;
  }
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  return trimmed.empty() ? std::string("Message") : std::string(trimmed);
}

Task<std::optional<std::string>> fetchRunningTurnID(std::string threadID,
                                                    std::shared_ptr<CodexRPCTransport> transport) {
  RPCObject params(Json::object());
  params.value["threadId"] = threadID;
  params.value["limit"] = 1;
  params.value["sortDirection"] = "desc";
  params.value["itemsView"] = "notLoaded";
  RPCObject result;
  try {
    result = co_await transport->call("thread/turns/list", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  const LenientReader reader(result.value);
  const Json* turns = reader.arrayOfObjects({"data"});
  if (turns == nullptr) turns = reader.arrayOfObjects({"turns"});
  if (turns == nullptr) co_return std::nullopt;
  for (const Json& turn : *turns) {
    const std::string* status = stringMember(turn, "status");
    if (status == nullptr || !isRunningStatus(Unicode::lowercased(*status))) continue;
    const std::string* id = stringMember(turn, "id");
    if (id != nullptr && !id->empty()) co_return *id;
  }
  co_return std::nullopt;
}

}  // namespace hx::CodexAnswerReaders
