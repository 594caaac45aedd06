#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/chat/codex_model_config.h"
#include "core/git/git_operation_request.h"
#include "core/git/git_operation_result.h"
#include "platform/runtime/task.h"

namespace hx {

// What the views read and call of the project-chat client, on the model's
// loop. The client's published state is read through the members below;
// `observe` tells of every change of it.
class ChatViewClient {
 public:
  // The client's rules the views explain: the host drops a text over this
  // many UTF-8 bytes, and a full outbox holds a text back with this notice.
  static constexpr std::size_t maxTextBytes = 16000;
  static constexpr std::string_view waitingToSend = "Waiting to send.";

  virtual ~ChatViewClient() = default;

  // The peer channel to the host is open and usable.
  virtual bool ready() const = 0;
  // The connected host offers the workspace tools (git and terminal).
  virtual bool supportsWorkspaceTools() const = 0;
  // The selected chat's workspace; none without a project or room.
  virtual std::optional<ChatWorkspaceScope> workspaceScope() const = 0;
  virtual CodexModelConfigSummary modelConfig() const = 0;
  // The client's last notice to the user, such as why a text waits.
  virtual std::optional<std::string> notice() const = 0;
  // The computer said it has no Codex to run.
  virtual bool codexMissing() const { return false; }
  // Per project, a counter that moves when the host reports a git change.
  virtual std::map<std::string, int> gitUpdates() const = 0;

  // The host's answer to `request` for `scope`. Fails with the client's
  // request error, whose text is what the views show.
  virtual Task<GitOperationResult> requestGit(GitOperationRequest request,
                                              ChatWorkspaceScope scope) = 0;

  // Posts `text` as the user's message in the selected chat; false when the
  // client did not take it (not ready, no chat, too long, too many waiting).
  // `keepDraft` leaves what the user is typing in the composer.
  virtual bool sendText(const std::string& text, bool keepDraft) = 0;

  // Every pending approval, in the client's order; those of the selected
  // chat; those of the other chats.
  virtual std::vector<ChatApproval> approvals() const = 0;
  virtual std::vector<ChatApproval> currentApprovals() const = 0;
  virtual std::vector<ChatApproval> approvalsInOtherChats() const = 0;
  // "accept", or the first destructive option's id, else "decline". The
  // client drops the approval from its lists at once; an answer while not
  // ready, or for an approval no longer pending, is dropped.
  virtual void answerApproval(const ChatApproval& approval, bool accept) = 0;
  virtual void answerApproval(const ChatApproval& approval,
                              const std::optional<std::string>& decision,
                              std::optional<bool> accepted,
                              const std::optional<std::map<std::string, std::string>>& answers) = 0;
  // Selects the chat the approval waits in.
  virtual void openApprovalChat(const ChatApproval& approval) = 0;

  // The selected room, and the live settings the host reported per room.
  virtual std::optional<Uuid> room() const = 0;
  virtual std::map<Uuid, ChatThreadLiveSettings> roomSettings() const = 0;

  // The host streams live turns to this client.
  virtual bool supportsLiveStream() const = 0;
  // Which connection the client speaks through: the link's peer id, else
  // the cached host's id. A sheet that loads from the host starts again when
  // it changes.
  virtual std::optional<std::string> connectionIdentity() const = 0;
  // The selected room's live settings, when the host sent any.
  virtual std::optional<ChatThreadLiveSettings> currentThreadSettings() const = 0;
  // Reads the host's model configuration (nothing given) or changes it, and
  // gives the configuration as it stands after the answer; one request at a
  // time. Fails with the client's request error, whose text the views show.
  virtual Task<CodexModelConfigSummary> requestModelConfig(std::optional<std::string> model,
                                                           std::optional<std::string> effort,
                                                           std::optional<CodexConfigEdit> edit) = 0;

  // The short notice the chat screen shows over its content; the views clear
  // it when it has been shown long enough or is tapped.
  virtual std::optional<std::string> toast() const = 0;
  virtual void setToast(std::optional<std::string> text) = 0;

  // The selected room's shown lines: their ids in order, and the last one
  // whole (a streamed line changes in place).
  virtual std::vector<Uuid> lineIDs() const = 0;
  virtual std::optional<ChatLine> lastLine() const = 0;
  // Older lines exist before the first shown one.
  virtual bool hasOlderHistory() const = 0;
  // The line that was first before the last page of older lines came in.
  virtual std::optional<Uuid> historyAnchorID() const = 0;
  // A history view came on screen or went away.
  virtual void registerHistoryView(const Uuid& view) = 0;
  virtual void unregisterHistoryView(const Uuid& view) = 0;
  // Moves each time the client enters a room.
  virtual std::uint64_t roomEntryToken() const = 0;
  // Shows up to a page of older lines of the selected room.
  virtual void loadOlderHistory() = 0;

  // The selected chat's effective settings and their edits. Until the client
  // carries them they read as unknown and the edits do nothing.
  virtual std::string currentModelLabel() const { return modelConfig().compactLabel(); }
  virtual std::optional<std::string> effectiveModelID() const { return std::nullopt; }
  virtual std::vector<std::string> availableEfforts() const { return {}; }
  virtual std::optional<std::string> effectiveEffort() const { return std::nullopt; }
  virtual std::optional<std::string> effectiveAccess() const { return std::nullopt; }
  virtual std::optional<std::string> effectiveApprovalPolicy() const { return std::nullopt; }
  virtual bool isPlanMode() const { return false; }
  virtual void selectModel(const std::string& /*model*/) {}
  virtual void setEffort(const std::string& /*effort*/) {}
  virtual void setAccess(const std::string& /*access*/) {}
  virtual void setApprovalPolicy(const std::string& /*policy*/) {}
  virtual void setPlanMode(bool /*on*/) {}
  // For the selected chat.
  virtual void sendSlashAction(const ChatSlashActionRequest& /*action*/) {}
  // The selected chat's messages waiting for Codex on the host, in order,
  // and the edits of that queue.
  virtual std::vector<ChatQueuedSubmissionItem> queuedItems() const { return {}; }
  virtual void sendQueueAction(const ChatQueueActionRequest& /*action*/) {}

  // The selected room's lines as the client shows them, in room order.
  virtual std::vector<ChatLine> lines() const { return {}; }
  // The expansion the person chose for a trace, by its key; a trace without
  // one is open while it runs.
  virtual std::map<std::string, bool> traceExpansion() const { return {}; }
  virtual void toggleTraceExpansion(const std::string& /*key*/, const ChatTurnTrace& /*trace*/) {}
  // Fetches and opens the files of an attachment line of the selected chat.
  virtual Task<void> openAttachment(Uuid line);

  // Runs `observer` after each change of the published state, until the
  // returned token is dropped.
  [[nodiscard]] std::shared_ptr<void> observe(std::function<void()> observer);

 protected:
  // Implementations call this after each change of what the members read.
  void changed();

 private:
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace hx
