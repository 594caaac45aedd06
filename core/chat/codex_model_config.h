#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx {

// One model that Codex offers.
struct CodexModelOption {
  std::string id;
  // May carry a suffix after " · ".
  std::string displayName;
  std::string description;
  // Supported reasoning efforts in Codex's order; may be empty.
  std::vector<std::string> efforts;
  // May be empty.
  std::string defaultEffort;
  bool isDefault = false;
  // Absent when Codex does not say.
  std::optional<std::vector<std::string>> inputModalities;

  bool acceptsImages() const;
  // The trimmed display name before its first " · "; the id when it is blank.
  std::string shortDisplayName() const;
  // Labels of an effort ("high" -> "High", "none" -> "Off" / "None"); an
  // unknown effort comes back as it is.
  static std::string shortEffortLabel(std::string_view effort);
  static std::string effortLabel(std::string_view effort);

  Json toJson() const;
  static CodexModelOption fromJson(const Json& json);
  friend bool operator==(const CodexModelOption&, const CodexModelOption&) = default;
};

// The access (sandbox or permission profile) and approval-policy choices.
struct CodexAccessConfig {
  struct Profile {
    std::string id;
    std::optional<std::string> description;
    // Whether Codex's requirements allow choosing it.
    bool allowed = false;

    Json toJson() const;
    static Profile fromJson(const Json& json);
    friend bool operator==(const Profile&, const Profile&) = default;
  };

  // Fallbacks when Codex reports no list of its own.
  static constexpr std::array<std::string_view, 3> defaultAccessIDs = {
      "read-only", "workspace-write", "danger-full-access"};
  static constexpr std::array<std::string_view, 3> defaultApprovalPolicies = {"on-request",
                                                                              "untrusted", "never"};

  std::optional<std::string> selected;
  std::optional<std::string> approval;
  std::vector<Profile> profiles;
  std::vector<std::string> approvals;
  // True when profiles are Codex's named permission profiles; false when they
  // are the three built-in access modes.
  bool namedProfiles = false;

  // The one identifier of a built-in access mode in any accepted form
  // (":workspace" -> "workspace-write"); nothing for anything else.
  static std::optional<std::string> canonicalAccessID(const std::optional<std::string>& id);

  Json toJson() const;
  static CodexAccessConfig fromJson(const Json& json);
  friend bool operator==(const CodexAccessConfig&, const CodexAccessConfig&) = default;
};

// One change a remote device asks for; an absent field leaves its setting.
struct CodexConfigEdit {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> access;
  std::optional<std::string> approval;
  // "plan" or "default" from the remote client.
  std::optional<std::string> collaborationMode;
  std::optional<bool> threadScoped;
  // The summary version the edit was made against.
  std::optional<std::string> expectedVersion;

  Json toJson() const;
  static CodexConfigEdit fromJson(const Json& json);
  friend bool operator==(const CodexConfigEdit&, const CodexConfigEdit&) = default;
};

// The configuration as the host reports it.
struct CodexModelConfigSummary {
  std::optional<std::string> selectedModel;
  std::optional<std::string> selectedEffort;
  std::vector<CodexModelOption> availableModels;
  std::optional<CodexAccessConfig> access;
  std::optional<std::string> version;

  // The selected model's option; without a selection the default (or first)
  // model.
  std::optional<CodexModelOption> selectedOption() const;
  std::optional<std::string> effectiveModelID() const;
  std::optional<std::string> effectiveEffort() const;
  // "gpt · High"; "Default model" when nothing is known.
  std::string compactLabel() const;
  // "gpt（High）"; "Default" when nothing is known.
  std::string detailedLabel() const;

  Json toJson() const;
  static CodexModelConfigSummary fromJson(const Json& json);
  friend bool operator==(const CodexModelConfigSummary&, const CodexModelConfigSummary&) = default;
};

// The user label of an access-profile or approval-policy identifier, compared
// exactly; an unknown identifier comes back unchanged.
std::string codexSettingLabel(const std::optional<std::string>& id);

}  // namespace hx
