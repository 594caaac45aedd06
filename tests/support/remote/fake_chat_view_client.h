#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "remote/chat/chat_outbox.h"
#include "remote/chat/project_chat_client.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx::test {

// The views' client played by hand: the published state is plain fields
// (announce() after changing them), and each git or model-configuration
// request is recorded and waits until the test completes it with answer() or
// fail() (answerConfig() or failConfig()). Sends follow the client's rules:
// refused while not ready, for an empty text or one over the host's limit,
// and with a full outbox ("Waiting to send."); so do model-configuration
// requests: refused while not ready, while one waits, and for an edit
// without workspace tools.
class FakeChatViewClient : public ChatViewClient {
 public:
  struct Call {
    GitOperationRequest request;
    ChatWorkspaceScope scope;
    Completion<GitOperationResult> completion;
  };

  bool isReady = true;
  bool offersWorkspaceTools = true;
  std::optional<ChatWorkspaceScope> scope;
  CodexModelConfigSummary config;
  std::map<std::string, int> updates;
  std::optional<std::string> clientNotice;
  // Texts taken and not yet answered by the host.
  std::size_t waiting = 0;
  // False: every text is refused without a notice, as while switching chats
  // or without a chat.
  bool takesTexts = true;

  struct Sent {
    std::string text;
    bool keepDraft = false;
  };
  std::vector<Call> calls;
  std::vector<Sent> sent;

  // Pending approvals in the client's order; those whose room is
  // `selectedRoom` are the selected chat's.
  std::vector<ChatApproval> pending;
  std::optional<Uuid> selectedRoom;
  struct Answer {
    Uuid approval;
    std::optional<std::string> decision;
    std::optional<bool> accepted;
    std::optional<std::map<std::string, std::string>> answers;
  };
  // The answers taken, as the client sends them.
  std::vector<Answer> answered;

  // The selected chat's settings as the client derives them.
  std::map<Uuid, ChatThreadLiveSettings> liveSettings;
  std::string modelLabel = "Default model";
  std::optional<std::string> modelID;
  std::vector<std::string> efforts;
  std::optional<std::string> effort;
  std::optional<std::string> access;
  std::optional<std::string> approvalPolicy;
  bool planMode = false;
  // Every settings edit, as "selectModel gpt", "setPlanMode false", ….
  std::vector<std::string> edits;
  std::vector<ChatSlashActionRequest> slashActions;
  // The selected chat's queue, and every edit of it asked for.
  std::vector<ChatQueuedSubmissionItem> queue;
  std::vector<ChatQueueActionRequest> queueActions;
  // The selected room's lines, the traces' chosen expansion, and every
  // toggle and attachment opening asked for.
  std::vector<ChatLine> shownLines;
  std::map<std::string, bool> expansion;
  std::vector<std::string> toggled;
  std::vector<Uuid> openedAttachments;

  // The connection, the model configuration's requests and the toast.
  bool liveStream = true;
  std::optional<std::string> identity = std::string("mac-1");
  struct ConfigCall {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<CodexConfigEdit> edit;
    Completion<CodexModelConfigSummary> completion;
    bool settled = false;
  };
  std::vector<ConfigCall> configCalls;
  std::optional<std::string> toastText;
  // Every text setToast() was given, nullopt for a clear.
  std::vector<std::optional<std::string>> toasts;

  // The paging of the shown lines (`shownLines`). loadOlderHistory() only
  // counts; a test prepends the page itself.
  bool olderHistory = false;
  std::optional<Uuid> anchorID;
  std::uint64_t entryToken = 0;
  int olderLoads = 0;
  std::set<Uuid> historyViews;
  // "register <id>" and "unregister <id>", in order.
  std::vector<std::string> historyViewEvents;

  // The computer said it has no Codex.
  bool noCodex = false;

  bool ready() const override { return isReady; }
  bool supportsWorkspaceTools() const override { return offersWorkspaceTools; }
  std::optional<ChatWorkspaceScope> workspaceScope() const override { return scope; }
  CodexModelConfigSummary modelConfig() const override { return config; }
  std::map<std::string, int> gitUpdates() const override { return updates; }
  std::optional<std::string> notice() const override { return clientNotice; }
  bool codexMissing() const override { return noCodex; }

  bool sendText(const std::string& text, bool keepDraft) override {
    if (!isReady || !takesTexts || text.empty() || text.size() > ChatSending::kMaxTextBytes)
      return false;
    if (waiting >= ChatOutbox::kLimit) {
      clientNotice = ChatSending::kWaitingToSend;
      changed();
      return false;
    }
    ++waiting;
    sent.push_back({text, keepDraft});
    return true;
  }

  std::vector<ChatApproval> approvals() const override { return pending; }
  std::vector<ChatApproval> currentApprovals() const override { return inSelected(true); }
  std::vector<ChatApproval> approvalsInOtherChats() const override { return inSelected(false); }

  // The client's own rule for the plain answer.
  void answerApproval(const ChatApproval& approval, bool accept) override {
    if (accept) return answerApproval(approval, std::string("accept"), true, std::nullopt);
    std::string decision = "decline";
    if (approval.decisions) {
      const auto destructive =
          std::ranges::find(*approval.decisions, true, &ChatApproval::DecisionOption::destructive);
      if (destructive != approval.decisions->end()) decision = destructive->id;
    }
    answerApproval(approval, decision, false, std::nullopt);
  }

  void answerApproval(const ChatApproval& approval, const std::optional<std::string>& decision,
                      std::optional<bool> accepted,
                      const std::optional<std::map<std::string, std::string>>& answers) override {
    if (!isReady ||
        !std::erase_if(pending, [&](const ChatApproval& a) { return a.id == approval.id; }))
      return;
    answered.push_back({approval.id, decision, accepted, answers});
    changed();
  }

  void openApprovalChat(const ChatApproval& approval) override {
    selectedRoom = approval.room;
    changed();
  }

  std::optional<Uuid> room() const override { return selectedRoom; }
  std::map<Uuid, ChatThreadLiveSettings> roomSettings() const override { return liveSettings; }
  bool supportsLiveStream() const override { return liveStream; }
  std::optional<std::string> connectionIdentity() const override { return identity; }
  std::optional<ChatThreadLiveSettings> currentThreadSettings() const override {
    if (!selectedRoom) return std::nullopt;
    const auto found = liveSettings.find(*selectedRoom);
    if (found == liveSettings.end()) return std::nullopt;
    return found->second;
  }

  Task<CodexModelConfigSummary> requestModelConfig(std::optional<std::string> model,
                                                   std::optional<std::string> effort,
                                                   std::optional<CodexConfigEdit> edit) override {
    if (!isReady) throw ProjectChatClient::ModelRequestError(ChatRequestError::kConnectToYourMac);
    if (std::ranges::any_of(configCalls, [](const ConfigCall& call) { return !call.settled; }))
      throw ProjectChatClient::ModelRequestError(ChatModelSettings::kWaitingForYourMac);
    if (edit && !offersWorkspaceTools)
      throw ProjectChatClient::ModelRequestError(ChatRequestError::kUpdateHost);
    Completion<CodexModelConfigSummary> completion;
    configCalls.push_back({std::move(model), std::move(effort), std::move(edit), completion});
    co_return co_await completion;
  }

  std::optional<std::string> toast() const override { return toastText; }
  void setToast(std::optional<std::string> text) override {
    toasts.push_back(text);
    if (text == toastText) return;
    toastText = std::move(text);
    changed();
  }

  std::vector<Uuid> lineIDs() const override {
    std::vector<Uuid> ids;
    for (const ChatLine& line : shownLines) ids.push_back(line.id);
    return ids;
  }
  std::optional<ChatLine> lastLine() const override {
    if (shownLines.empty()) return std::nullopt;
    return shownLines.back();
  }
  bool hasOlderHistory() const override { return olderHistory; }
  std::optional<Uuid> historyAnchorID() const override { return anchorID; }
  void registerHistoryView(const Uuid& view) override {
    historyViews.insert(view);
    historyViewEvents.push_back("register " + view.toString());
  }
  void unregisterHistoryView(const Uuid& view) override {
    historyViews.erase(view);
    historyViewEvents.push_back("unregister " + view.toString());
  }
  std::uint64_t roomEntryToken() const override { return entryToken; }
  void loadOlderHistory() override { ++olderLoads; }

  std::string currentModelLabel() const override { return modelLabel; }
  std::optional<std::string> effectiveModelID() const override { return modelID; }
  std::vector<std::string> availableEfforts() const override { return efforts; }
  std::optional<std::string> effectiveEffort() const override { return effort; }
  std::optional<std::string> effectiveAccess() const override { return access; }
  std::optional<std::string> effectiveApprovalPolicy() const override { return approvalPolicy; }
  bool isPlanMode() const override { return planMode; }
  void selectModel(const std::string& model) override { edits.push_back("selectModel " + model); }
  void setEffort(const std::string& value) override { edits.push_back("setEffort " + value); }
  void setAccess(const std::string& value) override { edits.push_back("setAccess " + value); }
  void setApprovalPolicy(const std::string& value) override {
    edits.push_back("setApprovalPolicy " + value);
  }
  void setPlanMode(bool on) override {
    edits.push_back(std::string("setPlanMode ") + (on ? "true" : "false"));
  }
  void sendSlashAction(const ChatSlashActionRequest& action) override {
    slashActions.push_back(action);
  }
  std::vector<ChatQueuedSubmissionItem> queuedItems() const override { return queue; }
  void sendQueueAction(const ChatQueueActionRequest& action) override {
    queueActions.push_back(action);
  }
  std::vector<ChatLine> lines() const override { return shownLines; }
  std::map<std::string, bool> traceExpansion() const override { return expansion; }
  void toggleTraceExpansion(const std::string& key, const ChatTurnTrace& trace) override {
    toggled.push_back(key);
    const auto chosen = expansion.find(key);
    expansion[key] = !(chosen != expansion.end() ? chosen->second : !trace.isSettled());
    changed();
  }
  Task<void> openAttachment(Uuid line) override {
    openedAttachments.push_back(line);
    co_return;
  }

  Task<GitOperationResult> requestGit(GitOperationRequest request,
                                      ChatWorkspaceScope forScope) override {
    Completion<GitOperationResult> completion;
    calls.push_back({std::move(request), std::move(forScope), completion});
    co_return co_await completion;
  }

  void announce() { changed(); }
  // The host's answer to a model-configuration request: like the client,
  // the configuration it carries becomes the published one first.
  void answerConfig(std::size_t call, CodexModelConfigSummary result) {
    configCalls.at(call).settled = true;
    Completion<CodexModelConfigSummary> completion = configCalls[call].completion;
    config = result;
    changed();
    completion.resolve(std::move(result));
  }
  void failConfig(std::size_t call, const std::string& text) {
    configCalls.at(call).settled = true;
    Completion<CodexModelConfigSummary> completion = configCalls[call].completion;
    completion.fail(ProjectChatClient::ModelRequestError(text));
  }
  void answer(std::size_t call, GitOperationResult result) {
    calls.at(call).completion.resolve(std::move(result));
  }
  // Fails the call as the client does: with its request error.
  void fail(std::size_t call, const std::string& text) {
    calls.at(call).completion.fail(ProjectChatClient::ModelRequestError(text));
  }

 private:
  std::vector<ChatApproval> inSelected(bool selected) const {
    std::vector<ChatApproval> found;
    for (const ChatApproval& approval : pending) {
      if ((approval.room && approval.room == selectedRoom) == selected) found.push_back(approval);
    }
    return found;
  }
};

}  // namespace hx::test
