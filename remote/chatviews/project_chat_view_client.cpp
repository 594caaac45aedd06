#include "remote/chatviews/project_chat_view_client.h"

#include <string_view>
#include <utility>

#include "remote/chat/project_chat_client.h"

namespace hx {

// The views explain the client's refusals by its own rules.
static_assert(ChatViewClient::maxTextBytes == ChatSending::kMaxTextBytes);
static_assert(ChatViewClient::waitingToSend == std::string_view(ChatSending::kWaitingToSend));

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

bool ProjectChatViewClient::codexMissing() const { return chat_->codexMissing.get(); }

Task<GitOperationResult> ProjectChatViewClient::requestGit(GitOperationRequest request,
                                                           ChatWorkspaceScope scope) {
  return chat_->git().request(std::move(request), std::move(scope));
}

bool ProjectChatViewClient::sendText(const std::string& text, bool keepDraft) {
  return chat_->sending().sendText(text, keepDraft);
}

std::vector<ChatApproval> ProjectChatViewClient::approvals() const {
  return chat_->approvals.get();
}

std::vector<ChatApproval> ProjectChatViewClient::currentApprovals() const {
  return chat_->pendingApprovals().current();
}

std::vector<ChatApproval> ProjectChatViewClient::approvalsInOtherChats() const {
  return chat_->pendingApprovals().inOtherChats();
}

void ProjectChatViewClient::answerApproval(const ChatApproval& approval, bool accept) {
  chat_->pendingApprovals().answer(approval, accept);
}

void ProjectChatViewClient::answerApproval(
    const ChatApproval& approval, const std::optional<std::string>& decision,
    std::optional<bool> accepted,
    const std::optional<std::map<std::string, std::string>>& answers) {
  chat_->pendingApprovals().answer(approval, decision, accepted, answers);
}

void ProjectChatViewClient::openApprovalChat(const ChatApproval& approval) {
  chat_->opening().openApprovalChat(approval);
}

std::optional<Uuid> ProjectChatViewClient::room() const { return chat_->room.get(); }

std::map<Uuid, ChatThreadLiveSettings> ProjectChatViewClient::roomSettings() const {
  return chat_->roomSettings.get();
}

bool ProjectChatViewClient::supportsLiveStream() const { return chat_->supportsLiveStream.get(); }

std::optional<std::string> ProjectChatViewClient::connectionIdentity() const {
  return chat_->currentHostID();
}

std::optional<ChatThreadLiveSettings> ProjectChatViewClient::currentThreadSettings() const {
  return chat_->currentThreadSettings();
}

Task<CodexModelConfigSummary> ProjectChatViewClient::requestModelConfig(
    std::optional<std::string> model, std::optional<std::string> effort,
    std::optional<CodexConfigEdit> edit) {
  return chat_->models().request(std::move(model), std::move(effort), std::move(edit));
}

std::optional<std::string> ProjectChatViewClient::toast() const { return chat_->toast.get(); }

void ProjectChatViewClient::setToast(std::optional<std::string> text) {
  if (text != chat_->toast.get()) chat_->toast.set(std::move(text));
}

std::vector<Uuid> ProjectChatViewClient::lineIDs() const {
  std::vector<Uuid> ids;
  ids.reserve(chat_->lines->size());
  for (const ChatLine& line : chat_->lines.get()) ids.push_back(line.id);
  return ids;
}

std::optional<ChatLine> ProjectChatViewClient::lastLine() const {
  if (chat_->lines->empty()) return std::nullopt;
  return chat_->lines->back();
}

bool ProjectChatViewClient::hasOlderHistory() const { return chat_->hasOlderHistory.get(); }

std::optional<Uuid> ProjectChatViewClient::historyAnchorID() const {
  return chat_->window().historyAnchorID();
}

void ProjectChatViewClient::registerHistoryView(const Uuid& view) {
  chat_->window().registerHistoryView(view);
}

void ProjectChatViewClient::unregisterHistoryView(const Uuid& view) {
  chat_->window().unregisterHistoryView(view);
}

std::uint64_t ProjectChatViewClient::roomEntryToken() const { return chat_->roomEntryToken.get(); }

void ProjectChatViewClient::loadOlderHistory() { chat_->window().loadOlderHistory(); }

std::string ProjectChatViewClient::currentModelLabel() const {
  return chat_->models().currentModelLabel();
}

std::optional<std::string> ProjectChatViewClient::effectiveModelID() const {
  return chat_->models().effectiveModelID();
}

std::vector<std::string> ProjectChatViewClient::availableEfforts() const {
  return chat_->models().availableEfforts();
}

std::optional<std::string> ProjectChatViewClient::effectiveEffort() const {
  return chat_->models().effectiveEffort();
}

std::optional<std::string> ProjectChatViewClient::effectiveAccess() const {
  return chat_->models().effectiveAccess();
}

std::optional<std::string> ProjectChatViewClient::effectiveApprovalPolicy() const {
  return chat_->models().effectiveApprovalPolicy();
}

bool ProjectChatViewClient::isPlanMode() const { return chat_->models().isPlanMode(); }

void ProjectChatViewClient::selectModel(const std::string& model) {
  chat_->models().selectModel(model);
}

void ProjectChatViewClient::setEffort(const std::string& effort) {
  chat_->models().setEffort(effort);
}

void ProjectChatViewClient::setAccess(const std::string& access) {
  chat_->models().setAccess(access);
}

void ProjectChatViewClient::setApprovalPolicy(const std::string& policy) {
  chat_->models().setApprovalPolicy(policy);
}

void ProjectChatViewClient::setPlanMode(bool on) { chat_->models().setPlanMode(on); }

std::vector<ChatQueuedSubmissionItem> ProjectChatViewClient::queuedItems() const {
  return chat_->turns().currentQueuedItems();
}

void ProjectChatViewClient::sendQueueAction(const ChatQueueActionRequest& action) {
  chat_->turns().sendQueueAction(action);
}

void ProjectChatViewClient::sendSlashAction(const ChatSlashActionRequest& action) {
  chat_->turns().startSideChat(action, std::nullopt, std::nullopt);
}

std::vector<ChatLine> ProjectChatViewClient::lines() const { return chat_->lines.get(); }

std::map<std::string, bool> ProjectChatViewClient::traceExpansion() const {
  return chat_->traceManualExpansion.get();
}

void ProjectChatViewClient::toggleTraceExpansion(const std::string& key,
                                                 const ChatTurnTrace& trace) {
  chat_->turns().toggleTraceExpansion(key, trace);
}

Task<void> ProjectChatViewClient::openAttachment(Uuid line) {
  // The scope is taken now: by the time the task runs another chat may be on
  // screen.
  const auto scope = chat_->workspaceScope();
  if (!scope || !chat_->openChatAttachment) return ChatViewClient::openAttachment(line);
  return chat_->openChatAttachment(line, *scope);
}

}  // namespace hx
