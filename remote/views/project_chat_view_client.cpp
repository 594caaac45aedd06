#include "remote/views/project_chat_view_client.h"

#include <string_view>
#include <utility>

#include "remote/chat/project_chat_client.h"

namespace hx {

// The views explain the client's refusals by its own rules.
static_assert(ChatViewClient::maxTextBytes == ProjectChatClient::kMaxTextBytes);
static_assert(ChatViewClient::waitingToSend == std::string_view(ProjectChatClient::kWaitingToSend));

ProjectChatViewClient::ProjectChatViewClient(std::shared_ptr<ProjectChatClient> chat)
    : chat_(std::move(chat)) {}

bool ProjectChatViewClient::ready() const { return chat_->ready.get(); }

bool ProjectChatViewClient::supportsWorkspaceTools() const {
  return chat_->supportsWorkspaceTools.get();
}

std::optional<ChatWorkspaceScope> ProjectChatViewClient::workspaceScope() const {
  return chat_->workspaceScope();
}

CodexModelConfigSummary ProjectChatViewClient::modelConfig() const {
  return chat_->modelConfig.get();
}

std::map<std::string, int> ProjectChatViewClient::gitUpdates() const {
  return chat_->gitUpdates.get();
}

std::optional<std::string> ProjectChatViewClient::notice() const { return chat_->notice.get(); }

Task<GitOperationResult> ProjectChatViewClient::requestGit(GitOperationRequest request,
                                                           ChatWorkspaceScope scope) {
  return chat_->requestGit(std::move(request), std::move(scope));
}

bool ProjectChatViewClient::sendText(const std::string& text, bool keepDraft) {
  return chat_->sendText(text, keepDraft);
}

std::vector<ChatApproval> ProjectChatViewClient::approvals() const {
  return chat_->approvals.get();
}

std::vector<ChatApproval> ProjectChatViewClient::currentApprovals() const {
  return chat_->currentApprovals();
}

std::vector<ChatApproval> ProjectChatViewClient::approvalsInOtherChats() const {
  return chat_->approvalsInOtherChats();
}

void ProjectChatViewClient::answerApproval(const ChatApproval& approval, bool accept) {
  chat_->answerApproval(approval, accept);
}

void ProjectChatViewClient::answerApproval(
    const ChatApproval& approval, const std::optional<std::string>& decision,
    std::optional<bool> accepted,
    const std::optional<std::map<std::string, std::string>>& answers) {
  chat_->answerApproval(approval, decision, accepted, answers);
}

void ProjectChatViewClient::openApprovalChat(const ChatApproval& approval) {
  chat_->openApprovalChat(approval);
}

std::optional<Uuid> ProjectChatViewClient::room() const { return chat_->room.get(); }

std::map<Uuid, ChatThreadLiveSettings> ProjectChatViewClient::roomSettings() const {
  return chat_->roomSettings.get();
}

}  // namespace hx
