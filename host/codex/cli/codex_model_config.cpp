#include "host/codex/cli/codex_model_config.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/platform_file_error.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {

StudioModelConfigError StudioModelConfigError::unknownModel(const std::string& model) {
  return {Kind::unknownModel, "Model not found: " + model + "."};
}
StudioModelConfigError StudioModelConfigError::unsupportedEffort(const std::string& model, const std::string& effort) {
  return {Kind::unsupportedEffort, model + " doesn't support " + effort + "."};
}
StudioModelConfigError StudioModelConfigError::emptyModel() { return {Kind::emptyModel, "Choose a model."}; }
StudioModelConfigError StudioModelConfigError::invalidPermission() {
  return {Kind::invalidPermission, "Not allowed."};
}
StudioModelConfigError StudioModelConfigError::conflict() {
  return {Kind::conflict, "Settings changed. Reload and save."};
}

std::optional<CodexModelOption> modelOption(const std::optional<std::string>& id,
                                            const std::vector<CodexModelOption>& options) {
  if (!id) return std::nullopt;
  for (const auto& option : options) {
    if (option.id == *id) return option;
  }
  return std::nullopt;
}

std::optional<CodexModelOption> defaultModelOption(const std::vector<CodexModelOption>& options) {
  for (const auto& option : options) {
    if (option.isDefault) return option;
  }
  return std::nullopt;
}

namespace CodexModelConfig {
namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The named permission profile that a classic sandbox mode stands for.
std::optional<std::string> namedProfileForSandboxMode(const std::string& mode) {
  if (mode == "read-only") return ":read-only";
  if (mode == "workspace-write") return ":workspace";
  if (mode == "danger-full-access") return ":danger-full-access";
  return std::nullopt;
}

[[noreturn]] void malformed(const std::string& detail) {
  throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile, detail);
}

}  // namespace

ConfigRead configReadFromResult(const RPCObject& result) {
  const Json* config = member(result.value, "config");
  if (!config || !config->is_object()) malformed("config/read answered without a \"config\" object");
  ConfigRead read;
  read.configuration = *config;

  const Json* userLayer = nullptr;
  if (const Json* layers = member(result.value, "layers"); layers && layers->is_array()) {
    for (const auto& layer : *layers) {
      if (!layer.is_object()) continue;
      const Json* name = member(layer, "name");
      if (!name || !name->is_object() || stringMember(*name, "type") != "user") continue;
      if (stringMember(layer, "disabledReason")) continue;
      userLayer = &layer;
      break;
    }
  }
  if (userLayer) {
    read.version = stringMember(*userLayer, "version");
    read.file = stringMember((*userLayer)["name"], "file");
    // The user layer is itself a profile's: its values already are the
    // effective ones and its keys are written as they are.
    if (stringMember((*userLayer)["name"], "profile")) return read;
  }
  if (auto profile = stringMember(read.configuration, "profile")) {
    const Json* profiles = member(read.configuration, "profiles");
    const Json* overlay = profiles ? member(*profiles, *profile) : nullptr;
    // Only the active profile's own entry matters: an odd other member of
    // "profiles" must not move the edits back to the top level.
    if (overlay && overlay->is_object()) {
      Json laid = *overlay;
      for (auto it = laid.begin(); it != laid.end(); ++it) read.configuration[it.key()] = it.value();
      read.keyPrefix = "profiles." + *profile + ".";
    }
  }
  return read;
}

Task<ConfigRead> readConfig(const Call& call, const std::filesystem::path& home) {
  Json params = Json::object();
  params["cwd"] = home.string();
  params["includeLayers"] = true;
  RPCObject result = co_await call(std::string("config/read"), RPCObject{std::move(params)});
  co_return configReadFromResult(result);
}

std::optional<CodexModelOption> modelOptionFromEntry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::string> id = stringMember(entry, "model");
  if (!id) id = stringMember(entry, "id");
  if (!id || id->empty()) return std::nullopt;
  if (const Json* hidden = member(entry, "hidden"); hidden && hidden->is_boolean() && hidden->get<bool>()) {
    return std::nullopt;
  }
  CodexModelOption option;
  option.id = *id;
  if (const Json* efforts = member(entry, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
    for (const auto& effort : *efforts) {
      if (effort.is_string()) {
        option.efforts.push_back(effort.get<std::string>());
      } else if (auto value = stringMember(effort, "reasoningEffort")) {
        option.efforts.push_back(*value);
      }
    }
  }
  option.displayName = trimmed(stringMember(entry, "displayName").value_or(""));
  if (option.displayName.empty()) option.displayName = option.id;
  option.description = stringMember(entry, "description").value_or("");
  option.defaultEffort = stringMember(entry, "defaultReasoningEffort").value_or("");
  if (const Json* isDefault = member(entry, "isDefault"); isDefault && isDefault->is_boolean()) {
    option.isDefault = isDefault->get<bool>();
  }
  if (const Json* modalities = member(entry, "inputModalities"); modalities && modalities->is_array()) {
    bool allStrings = std::all_of(modalities->begin(), modalities->end(), [](const Json& m) { return m.is_string(); });
    if (allStrings) option.inputModalities = modalities->get<std::vector<std::string>>();
  }
  return option;
}

Task<std::vector<CodexModelOption>> listModels(const Call& call) {
  std::vector<CodexModelOption> models;
  std::set<std::string> seenCursors;
  std::optional<std::string> cursor;
  while (true) {
    Json params = Json::object();
    params["limit"] = 100;
    if (cursor) params["cursor"] = *cursor;
    RPCObject page = co_await call(std::string("model/list"), RPCObject{std::move(params)});
    if (const Json* data = member(page.value, "data"); data && data->is_array()) {
      for (const auto& entry : *data) {
        if (auto option = modelOptionFromEntry(entry)) models.push_back(std::move(*option));
      }
    }
    cursor = stringMember(page.value, "nextCursor");
    // A server repeating a cursor would page forever; what came so far is
    // the list.
    if (!cursor || !seenCursors.insert(*cursor).second) break;
  }
  co_return models;
}

namespace {

Task<std::vector<CodexAccessConfig::Profile>> listPermissionProfiles(const Call& call,
                                                                     const std::filesystem::path& home) {
  std::vector<CodexAccessConfig::Profile> profiles;
  std::set<std::string> seenCursors;
  std::optional<std::string> cursor;
  while (true) {
    Json params = Json::object();
    params["cwd"] = home.string();
    if (cursor) params["cursor"] = *cursor;
    RPCObject page = co_await call(std::string("permissionProfile/list"), RPCObject{std::move(params)});
    const Json* data = member(page.value, "data");
    if (!data || !data->is_array()) malformed("permissionProfile/list answered without a \"data\" array");
    for (const auto& entry : *data) {
      auto id = stringMember(entry, "id");
      const Json* allowed = member(entry, "allowed");
      if (!id || !allowed || !allowed->is_boolean()) continue;
      profiles.push_back({*id, stringMember(entry, "description"), allowed->get<bool>()});
    }
    cursor = stringMember(page.value, "nextCursor");
    if (!cursor) break;
    // Unlike the model list, a partial list of profiles could hide the one
    // in force, so a repeated cursor fails the read.
    if (!seenCursors.insert(*cursor).second) malformed("permissionProfile/list repeated a cursor");
  }
  co_return profiles;
}

}  // namespace

Task<CodexAccessConfig> readAccessConfig(const Call& call, const std::filesystem::path& home) {
  Json requirements = Json::object();
  try {
    RPCObject result = co_await call(std::string("configRequirements/read"), RPCObject{});
    if (const Json* value = member(result.value, "requirements"); value && value->is_object()) requirements = *value;
  } catch (const StudioCLIError& error) {
    if (!StudioErrors::isMethodNotFound(error, "configRequirements/read")) throw;
  }

  CodexAccessConfig access;
  if (const Json* policies = member(requirements, "allowedApprovalPolicies"); policies && policies->is_array()) {
    for (const auto& policy : *policies) {
      if (policy.is_string()) access.approvals.push_back(policy.get<std::string>());
    }
  } else {
    access.approvals.assign(CodexAccessConfig::defaultApprovalPolicies.begin(),
                            CodexAccessConfig::defaultApprovalPolicies.end());
  }

  bool classic = false;
  try {
    access.profiles = co_await listPermissionProfiles(call, home);
    access.namedProfiles = true;
  } catch (const StudioCLIError& error) {
    if (!StudioErrors::isMethodNotFound(error, "permissionProfile/list")) throw;
    classic = true;
  }
  if (classic) {
    std::vector<std::string> allowedModes(CodexAccessConfig::defaultAccessIDs.begin(),
                                          CodexAccessConfig::defaultAccessIDs.end());
    if (const Json* modes = member(requirements, "allowedSandboxModes");
        modes && modes->is_array() &&
        std::all_of(modes->begin(), modes->end(), [](const Json& m) { return m.is_string(); })) {
      allowedModes = modes->get<std::vector<std::string>>();
    }
    access.profiles.clear();
    for (auto mode : CodexAccessConfig::defaultAccessIDs) {
      std::string id(mode);
      access.profiles.push_back({id, std::nullopt, contains(allowedModes, id)});
    }
    access.namedProfiles = false;
  }
  co_return access;
}

void appendConfigEdit(std::string_view key, Json value, Json& edits, std::string_view keyPrefix) {
  if (!edits.is_array()) edits = Json::array();
  edits.push_back(Json{{"keyPath", std::string(keyPrefix) + std::string(key)},
                       {"value", std::move(value)},
                       {"mergeStrategy", "upsert"}});
}

Json validateEdit(const CodexConfigEdit& edit, const ConfigRead& read, const std::vector<CodexModelOption>& models,
                  const CodexAccessConfig& access) {
  Json edits = Json::array();
  const Json& config = read.configuration;
  const std::string& prefix = read.keyPrefix;

  if (edit.expectedVersion && (!read.version || *read.version != *edit.expectedVersion)) {
    throw StudioModelConfigError::conflict();
  }

  if (edit.model || edit.effort) {
    std::string model;
    if (edit.model) {
      model = *edit.model;
    } else if (auto configured = stringMember(config, "model")) {
      model = *configured;
    } else if (auto fallback = defaultModelOption(models)) {
      model = fallback->id;
    }
    auto option = modelOption(model, models);
    if (!option) throw StudioModelConfigError::unknownModel(model);
    if (edit.model) appendConfigEdit("model", *edit.model, edits, prefix);
    if (edit.effort) {
      if (!contains(option->efforts, *edit.effort)) {
        throw StudioModelConfigError::unsupportedEffort(model, *edit.effort);
      }
      appendConfigEdit("model_reasoning_effort", *edit.effort, edits, prefix);
    } else if (auto configuredEffort = stringMember(config, "model_reasoning_effort");
               configuredEffort && !contains(option->efforts, *configuredEffort)) {
      // The new model lacks the configured effort: Codex would refuse it.
      appendConfigEdit("model_reasoning_effort", nullptr, edits, prefix);
    }
  }

  if (edit.access) {
    bool allowed = std::any_of(access.profiles.begin(), access.profiles.end(), [&](const auto& profile) {
      return profile.id == *edit.access && profile.allowed;
    });
    if (!allowed) throw StudioModelConfigError::invalidPermission();
    if (access.namedProfiles) {
      // A leftover sandbox mode would keep deciding the access.
      if (stringMember(config, "sandbox_mode")) appendConfigEdit("sandbox_mode", nullptr, edits, prefix);
      appendConfigEdit("default_permissions", *edit.access, edits, prefix);
    } else {
      appendConfigEdit("sandbox_mode", *edit.access, edits, prefix);
    }
  }

  if (edit.approval) {
    if (!contains(access.approvals, *edit.approval)) throw StudioModelConfigError::invalidPermission();
    appendConfigEdit("approval_policy", *edit.approval, edits, prefix);
  }
  return edits;
}

CodexModelConfigSummary summarize(const ConfigRead& read, const std::vector<CodexModelOption>& models,
                                  const CodexAccessConfig& access) {
  const Json& config = read.configuration;
  CodexModelConfigSummary summary;
  summary.selectedModel = stringMember(config, "model");
  summary.selectedEffort = stringMember(config, "model_reasoning_effort");
  summary.availableModels = models;
  summary.version = read.version;

  CodexAccessConfig inForce = access;
  inForce.selected = stringMember(config, "default_permissions");
  if (!inForce.selected) {
    auto mode = stringMember(config, "sandbox_mode");
    inForce.selected = (mode && access.namedProfiles) ? namedProfileForSandboxMode(*mode) : mode;
  }
  if (const Json* policy = member(config, "approval_policy"); policy && policy->is_object()) {
    inForce.approval = "granular";
  } else {
    inForce.approval = stringMember(config, "approval_policy");
  }
  summary.access = std::move(inForce);
  return summary;
}

void verify(const CodexModelConfigSummary& summary, const CodexConfigEdit& edit) {
  auto differs = [](const std::optional<std::string>& wanted, const std::optional<std::string>& found) {
    return wanted && wanted != found;
  };
  std::optional<std::string> selected = summary.access ? summary.access->selected : std::nullopt;
  std::optional<std::string> approval = summary.access ? summary.access->approval : std::nullopt;
  if (differs(edit.model, summary.selectedModel) || differs(edit.effort, summary.selectedEffort) ||
      differs(edit.access, selected) || differs(edit.approval, approval)) {
    throw StudioModelConfigError::conflict();
  }
}

Task<Loaded> load(Call call, std::filesystem::path home, std::optional<CodexConfigEdit> edit) {
  ConfigRead read = co_await readConfig(call, home);
  std::vector<CodexModelOption> models = co_await listModels(call);
  CodexAccessConfig access = co_await readAccessConfig(call, home);
  Loaded loaded{summarize(read, models, access), read.file};
  if (!edit) co_return loaded;

  Json edits = validateEdit(*edit, read, models, access);
  if (edits.empty()) {
    verify(loaded.summary, *edit);
    co_return loaded;
  }

  Json params = Json::object();
  params["edits"] = std::move(edits);
  params["reloadUserConfig"] = true;
  if (read.version) params["expectedVersion"] = *read.version;
  if (read.file) params["filePath"] = *read.file;
  RPCObject written = co_await call(std::string("config/batchWrite"), RPCObject{std::move(params)});
  // "okOverridden": written, but another layer may win; the re-read and the
  // verification tell whether the asked values are in force.
  auto status = stringMember(written.value, "status");
  if (status != "ok" && status != "okOverridden") {
    throw PlatformFileError(PlatformFileError::Code::fileWriteUnknown,
                            "config/batchWrite answered status " + status.value_or("(none)"));
  }

  ConfigRead reread = co_await readConfig(call, home);
  loaded.summary = summarize(reread, models, access);
  verify(loaded.summary, *edit);
  co_return loaded;
}

}  // namespace CodexModelConfig

Task<StudioCLI::ModelConfig> StudioCLI::applyModelConfig(std::optional<CodexConfigEdit> edit) {
  co_await initialize();
  CodexModelConfig::Call call = [this](std::string method, RPCObject params) {
    return this->call(std::move(method), std::move(params));
  };
  CodexModelConfig::Loaded loaded =
      co_await CodexModelConfig::load(std::move(call), CodexSharedServerPaths::userHomeFolder(), std::move(edit));
  co_return ModelConfig{std::move(loaded.summary), std::move(loaded.file)};
}

Task<std::vector<CodexModelOption>> StudioCLI::initializeAndListModels() {
  co_await initialize();
  CodexModelConfig::Call call = [this](std::string method, RPCObject params) {
    return this->call(std::move(method), std::move(params));
  };
  co_return co_await CodexModelConfig::listModels(call);
}

}  // namespace hx
