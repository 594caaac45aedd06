#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// The live settings and state of one Codex thread as the host knows them. The
// texts are Codex's own words, carried unchanged. A value made without
// arguments stands for a thread the host knows nothing about.
struct ChatThreadLiveSettings {
  std::optional<std::string> threadID;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> approvalPolicy;
  std::optional<std::string> sandboxMode;
  // A permission profile's name when the thread uses one instead of a sandbox.
  std::optional<std::string> permissionsProfile;
  // "plan" in plan mode, else another mode word such as "default".
  std::optional<std::string> collaborationMode;
  std::optional<std::string> cwd;
  bool isWorktree = false;
  std::optional<std::string> goalText;
  std::optional<std::string> goalStatus;
  // The running turn; absent when none runs.
  std::optional<std::string> activeTurnID;
  // "ours" for the host, "desktop" for the Codex desktop app.
  std::optional<std::string> ownerKind;
  std::optional<std::int64_t> contextTokensUsed;
  std::optional<std::int64_t> modelContextWindow;

  bool isPlanMode() const;
  // How full the context is, in whole percent between 1 and 100; nothing
  // without both counts above zero.
  std::optional<std::int64_t> contextUsagePercent() const;

  Json toJson() const;
  // "isWorktree" is required although the field has a default.
  static ChatThreadLiveSettings fromJson(const Json& json);
  friend bool operator==(const ChatThreadLiveSettings&, const ChatThreadLiveSettings&) = default;
};

}  // namespace hx
