#include "core/chat/chat_thread_live_settings.h"

#include <algorithm>
#include <cmath>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {

bool ChatThreadLiveSettings::isPlanMode() const {
  return collaborationMode && Unicode::lowercased(*collaborationMode) == "plan";
}

std::optional<std::int64_t> ChatThreadLiveSettings::contextUsagePercent() const {
  if (!contextTokensUsed || !modelContextWindow) return std::nullopt;
  if (*contextTokensUsed <= 0 || *modelContextWindow <= 0) return std::nullopt;
  const double percent = std::round(static_cast<double>(*contextTokensUsed) * 100.0 /
                                    static_cast<double>(*modelContextWindow));
  return static_cast<std::int64_t>(std::clamp(percent, 1.0, 100.0));
}

Json ChatThreadLiveSettings::toJson() const {
  return JsonObjectWriter()
      .put("threadID", threadID)
      .put("model", model)
      .put("effort", effort)
      .put("approvalPolicy", approvalPolicy)
      .put("sandboxMode", sandboxMode)
      .put("permissionsProfile", permissionsProfile)
      .put("collaborationMode", collaborationMode)
      .put("cwd", cwd)
      .put("isWorktree", isWorktree)
      .put("goalText", goalText)
      .put("goalStatus", goalStatus)
      .put("activeTurnID", activeTurnID)
      .put("ownerKind", ownerKind)
      .put("contextTokensUsed", contextTokensUsed)
      .put("modelContextWindow", modelContextWindow)
      .take();
}

ChatThreadLiveSettings ChatThreadLiveSettings::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatThreadLiveSettings");
  return ChatThreadLiveSettings{
      .threadID = r.optional<std::string>("threadID"),
      .model = r.optional<std::string>("model"),
      .effort = r.optional<std::string>("effort"),
      .approvalPolicy = r.optional<std::string>("approvalPolicy"),
      .sandboxMode = r.optional<std::string>("sandboxMode"),
      .permissionsProfile = r.optional<std::string>("permissionsProfile"),
      .collaborationMode = r.optional<std::string>("collaborationMode"),
      .cwd = r.optional<std::string>("cwd"),
      .isWorktree = r.required<bool>("isWorktree"),
      .goalText = r.optional<std::string>("goalText"),
      .goalStatus = r.optional<std::string>("goalStatus"),
      .activeTurnID = r.optional<std::string>("activeTurnID"),
      .ownerKind = r.optional<std::string>("ownerKind"),
      .contextTokensUsed = r.optional<std::int64_t>("contextTokensUsed"),
      .modelContextWindow = r.optional<std::int64_t>("modelContextWindow"),
  };
}

}  // namespace hx
