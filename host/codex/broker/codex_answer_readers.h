#pragma once

// Readers of Codex's answers and the few values the broker builds from
// settings. None of them keeps state.

#include <memory>
#include <optional>
#include <string>

#include "core/chat/chat_thread_live_settings.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/codex_rpc_transport.h"
#include "platform/runtime/task.h"

namespace hx::CodexAnswerReaders {

// `base` with what a "thread/start", "thread/resume" or settings answer
// names (top level or in its "thread" object); the rest stays.
ChatThreadLiveSettings parseLiveSettings(const Json& response, ChatThreadLiveSettings base,
                                         const std::optional<std::string>& fallbackCwd,
                                         const std::optional<std::string>& ownerKind);
// A device's edit applied to the settings; empty texts change nothing.
void applyConfigEdit(const std::optional<CodexConfigEdit>& edit, ChatThreadLiveSettings& settings);
// The "sandboxPolicy" object of a built-in access mode; none for a
// permission profile's name.
std::optional<Json> sandboxPolicy(const std::string& accessID, const std::string& workingFolder);
// The one-line text of a queued submission's input items.
std::string inputDisplayText(const Json* input);
// The id of the thread's running turn; none when no turn runs or the
// request failed.
Task<std::optional<std::string>> fetchRunningTurnID(std::string threadID,
                                                    std::shared_ptr<CodexRPCTransport> transport);

}  // namespace hx::CodexAnswerReaders
