#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/gitviews/chat_view_client.h"

namespace hx {

class ProjectChatClient;

// The project-chat client as the views see it, on the client's loop. The
// client has one change callback, which its owner holds: the owner calls
// clientChanged() from it so the views' observers hear of every change.
class ProjectChatViewClient : public ChatViewClient {
 public:
  explicit ProjectChatViewClient(std::shared_ptr<ProjectChatClient> chat);

  bool ready() const override;
  bool supportsWorkspaceTools() const override;
  std::optional<ChatWorkspaceScope> workspaceScope() const override;
  CodexModelConfigSummary modelConfig() const override;
  std::map<std::string, int> gitUpdates() const override;
  std::optional<std::string> notice() const override;
  bool codexMissing() const override;
  // The client's own git request, with its failures as they are.
  Task<GitOperationResult> requestGit(GitOperationRequest request,
                                      ChatWorkspaceScope scope) override;
  bool sendText(const std::string& text, bool keepDraft) override;
  std::vector<ChatApproval> approvals() const override;
  std::vector<ChatApproval> currentApprovals() const override;
  std::vector<ChatApproval> approvalsInOtherChats() const override;
  void answerApproval(const ChatApproval& approval, bool accept) override;
  void answerApproval(const ChatApproval& approval, const std::optional<std::string>& decision,
                      std::optional<bool> accepted,
                      const std::optional<std::map<std::string, std::string>>& answers) override;
  void openApprovalChat(const ChatApproval& approval) override;
  std::optional<Uuid> room() const override;
  std::map<Uuid, ChatThreadLiveSettings> roomSettings() const override;
  bool supportsLiveStream() const override;
  std::optional<std::string> connectionIdentity() const override;
  std::optional<ChatThreadLiveSettings> currentThreadSettings() const override;
  Task<CodexModelConfigSummary> requestModelConfig(std::optional<std::string> model,
                                                   std::optional<std::string> effort,
                                                   std::optional<CodexConfigEdit> edit) override;
  std::optional<std::string> toast() const override;
  void setToast(std::optional<std::string> text) override;
  std::vector<Uuid> lineIDs() const override;
  std::optional<ChatLine> lastLine() const override;
  bool hasOlderHistory() const override;
  std::optional<Uuid> historyAnchorID() const override;
  void registerHistoryView(const Uuid& view) override;
  void unregisterHistoryView(const Uuid& view) override;
  std::uint64_t roomEntryToken() const override;
  void loadOlderHistory() override;
  // The selected chat's settings in effect, with the client's defaults, and
  // its quick changes.
  std::string currentModelLabel() const override;
  std::optional<std::string> effectiveModelID() const override;
  std::vector<std::string> availableEfforts() const override;
  std::optional<std::string> effectiveEffort() const override;
  std::optional<std::string> effectiveAccess() const override;
  std::optional<std::string> effectiveApprovalPolicy() const override;
  bool isPlanMode() const override;
  void selectModel(const std::string& model) override;
  void setEffort(const std::string& effort) override;
  void setAccess(const std::string& access) override;
  void setApprovalPolicy(const std::string& policy) override;
  void setPlanMode(bool on) override;
  std::vector<ChatQueuedSubmissionItem> queuedItems() const override;
  void sendQueueAction(const ChatQueueActionRequest& action) override;
  // For the selected chat, else a new one.
  void sendSlashAction(const ChatSlashActionRequest& action) override;
  std::vector<ChatLine> lines() const override;
  std::map<std::string, bool> traceExpansion() const override;
  void toggleTraceExpansion(const std::string& key, const ChatTurnTrace& trace) override;
  // Through the client's openChatAttachment; nothing without a chat or before
  // its owner set it.
  Task<void> openAttachment(Uuid line) override;

  void clientChanged() { changed(); }

 private:
  std::shared_ptr<ProjectChatClient> chat_;
};

}  // namespace hx
