#pragma once

// What the device's chat client publishes: the views' read model. The client
// and its parts change it through set()/modify(); the views read it after
// `onChange`. Lives on the client's loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/catalog_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_timeline.h"
#include "core/chat/codex_model_config.h"
#include "core/chat/terminal_session_state.h"
#include "core/chat/voice_config.h"
#include "core/codec/uuid.h"
#include "core/protocol/computer_wording.h"
#include "remote/chat/published.h"

namespace hx {

class ChatClientState {
 public:
  // `readyAssigned` is the owner's hook on `ready` (see there).
  explicit ChatClientState(std::function<void()> readyAssigned)
      : readyAssigned_(std::move(readyAssigned)) {}
  ChatClientState(const ChatClientState&) = delete;
  ChatClientState& operator=(const ChatClientState&) = delete;

  // Runs after every change of a published property, on the loop. Set right
  // after construction; declared before the properties that call it.
  std::function<void()> onChange;

  // Connection and liveness.
  Published<std::string> status{onChange, std::string(ComputerWording::chooseOne)};
  // True only while the chat channel is open (or a local sender is in use).
  // Every assignment runs the owner's hook before `onChange`: the client's
  // clears what the lost connection's synchronisation left on each false.
  Published<bool> ready{onChange, false, [this] {
                          if (readyAssigned_) readyAssigned_();
                        }};
  Published<std::optional<std::string>> notice{onChange, std::nullopt};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  Published<bool> supportsLiveStream{onChange, false};
  Published<bool> tailscaleRecommended{onChange, false};
  // Catalog, projects and rooms.
  Published<std::vector<ChatChoice>> projects{onChange, {}};
  Published<std::vector<ProjectSessionGroup>> projectGroups{onChange, {}};
  Published<std::vector<ChatChoice>> rooms{onChange, {}};
  // The selected chat.
  Published<std::optional<Uuid>> room{onChange, std::nullopt};
  Published<std::optional<std::string>> project{onChange, std::nullopt};
  Published<std::optional<std::string>> thread{onChange, std::nullopt};
  Published<std::vector<ChatLine>> lines{onChange, {}};
  Published<std::string> draft{onChange, ""};
  Published<std::optional<std::string>> scrollID{onChange, std::nullopt};
  Published<std::uint64_t> roomEntryToken{onChange, 0};
  Published<bool> hasOlderHistory{onChange, false};
  // Thread lists.
  Published<std::optional<std::string>> historyProject{onChange, std::nullopt};
  Published<std::vector<ChatChoice>> history{onChange, {}};
  Published<std::optional<std::string>> dialThreadsProject{onChange, std::nullopt};
  Published<std::vector<ChatChoice>> dialThreads{onChange, {}};
  Published<std::vector<ArchivedThreadSummary>> archivedThreads{onChange, {}};
  Published<bool> isLoadingArchivedThreads{onChange, false};
  // Calls and voice.
  Published<std::optional<Uuid>> callID{onChange, std::nullopt};
  Published<std::string> callState{onChange, ""};
  Published<VoiceConfigSummary> voiceConfig{onChange, {}};
  Published<bool> showVoiceSetupGuide{onChange, false};
  // Terminal windows.
  Published<std::vector<std::shared_ptr<TerminalSessionState>>> terminalWindows{onChange, {}};
  // Model settings and the turns of the rooms.
  Published<CodexModelConfigSummary> modelConfig{onChange, {}};
  Published<std::map<Uuid, ChatThreadLiveSettings>> roomSettings{onChange, {}};
  Published<std::map<Uuid, std::vector<ChatQueuedSubmissionItem>>> queuedItems{onChange, {}};
  Published<std::set<std::string>> runningThreadIDs{onChange, {}};
  Published<std::map<std::string, bool>> traceManualExpansion{onChange, {}};
  Published<std::optional<ChatSideChatReply>> activeSideChat{onChange, std::nullopt};
  // Approvals.
  Published<std::vector<ChatApproval>> approvals{onChange, {}};
  // Workspace tools and git.
  Published<bool> supportsWorkspaceTools{onChange, false};
  Published<std::map<std::string, int>> gitUpdates{onChange, {}};
  // The initial synchronisation.
  Published<std::vector<CatalogProjectNode>> syncCandidateNodes{onChange, {}};
  Published<bool> showSyncSelectionSheet{onChange, false};
  Published<bool> isInitialSyncSelection{onChange, false};
  // Present exactly while an initial synchronisation runs.
  Published<std::optional<std::string>> initialSyncProgress{onChange, std::nullopt};
  Published<int> initialSyncCompletedCount{onChange, 0};
  Published<int> initialSyncTotalCount{onChange, 0};
  Published<std::optional<std::string>> initialSyncError{onChange, std::nullopt};
  Published<bool> receivedFullCatalog{onChange, false};
  // The computer has no Codex to run: it said so ("Codex CLI not found on
  // the computer.") in its answer to the settings reading that the first
  // catalog of a connection brings, or in any refusal since. Cleared with the
  // connection and by a reading that works.
  Published<bool> codexMissing{onChange, false};

 private:
  std::function<void()> readyAssigned_;
};

}  // namespace hx
