#include "core/chat/codex_model_config.h"

#include <algorithm>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr std::string_view kNameSeparator = " \u00B7 ";

struct EffortLabels {
  std::string_view effort;
  std::string_view shortLabel;
  std::string_view fullLabel;
};

constexpr std::array<EffortLabels, 9> kEffortLabels = {{
    {"none", "Off", "None"},
    {"min", "Min", "Minimal"},
    {"minimal", "Min", "Minimal"},
    {"low", "Low", "Low"},
    {"medium", "Medium", "Medium"},
    {"high", "High", "High"},
    {"xhigh", "XHigh", "XHigh"},
    {"max", "Max", "Max"},
    {"ultra", "Ultra", "Ultra"},
}};

const EffortLabels* labelsOf(std::string_view effort) {
  const std::string lower = Unicode::lowercased(effort);
  const auto it = std::ranges::find(kEffortLabels, lower, &EffortLabels::effort);
  return it != kEffortLabels.end() ? &*it : nullptr;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Which of the three built-in access modes an identifier names, in either of
// its accepted forms.
std::optional<std::string_view> builtInAccess(std::string_view id) {
  if (id == "read-only" || id == ":read-only") return "read-only";
  if (id == "workspace-write" || id == ":workspace") return "workspace-write";
  if (id == "danger-full-access" || id == ":danger-full-access") return "danger-full-access";
  return std::nullopt;
}

}  // namespace

bool CodexModelOption::acceptsImages() const {
  return !inputModalities || std::ranges::find(*inputModalities, "image") != inputModalities->end();
}

std::string CodexModelOption::shortDisplayName() const {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(displayName);
  if (trimmed.empty()) return id;
  const std::string_view first = trimmed.substr(0, trimmed.find(kNameSeparator));
  return std::string(first.empty() ? trimmed : first);
}

std::string CodexModelOption::shortEffortLabel(std::string_view effort) {
  const EffortLabels* labels = labelsOf(effort);
  return std::string(labels != nullptr ? labels->shortLabel : effort);
}

std::string CodexModelOption::effortLabel(std::string_view effort) {
  const EffortLabels* labels = labelsOf(effort);
  return std::string(labels != nullptr ? labels->fullLabel : effort);
}

Json CodexModelOption::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("displayName", displayName)
      .put("description", description)
      .put("efforts", efforts)
      .put("defaultEffort", defaultEffort)
      .put("isDefault", isDefault)
      .put("inputModalities", inputModalities)
      .take();
}

CodexModelOption CodexModelOption::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CodexModelOption");
  return CodexModelOption{
      .id = r.required<std::string>("id"),
      .displayName = r.required<std::string>("displayName"),
      .description = r.required<std::string>("description"),
      .efforts = r.required<std::vector<std::string>>("efforts"),
      .defaultEffort = r.required<std::string>("defaultEffort"),
      .isDefault = r.required<bool>("isDefault"),
      .inputModalities = r.optional<std::vector<std::string>>("inputModalities"),
  };
}

Json CodexAccessConfig::Profile::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("description", description)
      .put("allowed", allowed)
      .take();
}

CodexAccessConfig::Profile CodexAccessConfig::Profile::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CodexAccessConfig.Profile");
  return Profile{
      .id = r.required<std::string>("id"),
      .description = r.optional<std::string>("description"),
      .allowed = r.required<bool>("allowed"),
  };
}

std::optional<std::string> CodexAccessConfig::canonicalAccessID(
    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto access = builtInAccess(Unicode::trimWhitespaceAndNewlines(*id));
  return access ? std::optional<std::string>(*access) : std::nullopt;
}

Json CodexAccessConfig::toJson() const {
  return JsonObjectWriter()
      .put("selected", selected)
      .put("approval", approval)
      .put("profiles", profiles)
      .put("approvals", approvals)
      .put("namedProfiles", namedProfiles)
      .take();
}

CodexAccessConfig CodexAccessConfig::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CodexAccessConfig");
  return CodexAccessConfig{
      .selected = r.optional<std::string>("selected"),
      .approval = r.optional<std::string>("approval"),
      .profiles = r.required<std::vector<Profile>>("profiles"),
      .approvals = r.required<std::vector<std::string>>("approvals"),
      .namedProfiles = r.required<bool>("namedProfiles"),
  };
}

Json CodexConfigEdit::toJson() const {
  return JsonObjectWriter()
      .put("model", model)
      .put("effort", effort)
      .put("access", access)
      .put("approval", approval)
      .put("collaborationMode", collaborationMode)
      .put("threadScoped", threadScoped)
      .put("expectedVersion", expectedVersion)
      .take();
}

CodexConfigEdit CodexConfigEdit::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CodexConfigEdit");
  return CodexConfigEdit{
      .model = r.optional<std::string>("model"),
      .effort = r.optional<std::string>("effort"),
      .access = r.optional<std::string>("access"),
      .approval = r.optional<std::string>("approval"),
      .collaborationMode = r.optional<std::string>("collaborationMode"),
      .threadScoped = r.optional<bool>("threadScoped"),
      .expectedVersion = r.optional<std::string>("expectedVersion"),
  };
}

std::optional<CodexModelOption> CodexModelConfigSummary::selectedOption() const {
  if (nonEmpty(selectedModel)) {
    const auto it = std::ranges::find(availableModels, *selectedModel, &CodexModelOption::id);
    if (it == availableModels.end()) return std::nullopt;
    return *it;
  }
  if (availableModels.empty()) return std::nullopt;
  const auto marked = std::ranges::find_if(availableModels, &CodexModelOption::isDefault);
  return marked != availableModels.end() ? *marked : availableModels.front();
}

std::optional<std::string> CodexModelConfigSummary::effectiveModelID() const {
  if (nonEmpty(selectedModel)) return selectedModel;
  const auto option = selectedOption();
  return option ? std::optional(option->id) : std::nullopt;
}

std::optional<std::string> CodexModelConfigSummary::effectiveEffort() const {
  const auto option = selectedOption();
  if (nonEmpty(selectedEffort)) {
    if (!option || option->efforts.empty()) return selectedEffort;
    const std::string wanted = Unicode::lowercased(*selectedEffort);
    const bool listed = std::ranges::any_of(option->efforts, [&](const std::string& effort) {
      return Unicode::lowercased(effort) == wanted;
    });
    if (listed) return selectedEffort;
  } else if (!option) {
    return std::nullopt;
  }
  if (!option->defaultEffort.empty()) return option->defaultEffort;
  if (option->efforts.empty()) return std::nullopt;
  return option->efforts.front();
}

namespace {

// The label of the summary's choice: the short model name, then the effort as
// `withEffort` writes it.
template <class WithEffort>
std::string choiceLabel(const CodexModelConfigSummary& summary, std::string_view noName,
                        WithEffort&& withEffort) {
  const auto option = summary.selectedOption();
  std::string name = nonEmpty(summary.selectedModel) ? *summary.selectedModel
                     : option                        ? option->id
                                                     : std::string();
  if (name.empty()) return std::string(noName);
  if (option) name = option->shortDisplayName();
  const auto effort = summary.effectiveEffort();
  if (!nonEmpty(effort)) return name;
  return withEffort(name, *effort);
}

}  // namespace

std::string CodexModelConfigSummary::compactLabel() const {
  return choiceLabel(
      *this, "Default model", [](const std::string& name, const std::string& effort) {
        return name + std::string(kNameSeparator) + CodexModelOption::shortEffortLabel(effort);
      });
}

std::string CodexModelConfigSummary::detailedLabel() const {
  return choiceLabel(*this, "Default", [](const std::string& name, const std::string& effort) {
    return name + "\uFF08" + CodexModelOption::effortLabel(effort) + "\uFF09";
  });
}

Json CodexModelConfigSummary::toJson() const {
  return JsonObjectWriter()
      .put("selectedModel", selectedModel)
      .put("selectedEffort", selectedEffort)
      .put("availableModels", availableModels)
      .put("access", access)
      .put("version", version)
      .take();
}

CodexModelConfigSummary CodexModelConfigSummary::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CodexModelConfigSummary");
  return CodexModelConfigSummary{
      .selectedModel = r.optional<std::string>("selectedModel"),
      .selectedEffort = r.optional<std::string>("selectedEffort"),
      .availableModels = r.required<std::vector<CodexModelOption>>("availableModels"),
      .access = r.optional<CodexAccessConfig>("access"),
      .version = r.optional<std::string>("version"),
  };
}

std::string codexSettingLabel(const std::optional<std::string>& id) {
  if (!id) return "Default";
  if (const auto access = builtInAccess(*id)) {
    if (*access == "read-only") return "Read only";
    if (*access == "workspace-write") return "Workspace";
    return "Full access";
  }
  if (*id == "on-request") return "Ask";
  if (*id == "untrusted") return "Ask when needed";
  if (*id == "never") return "Never";
  if (*id == "granular") return "Custom";
  return *id;
}

}  // namespace hx
