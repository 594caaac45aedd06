#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "remote/chat/project_chat_client.h"
#include "remote/views/chat_view_client.h"

namespace hx::test {

// The views' client played by hand: the published state is plain fields
// (announce() after changing them), and each git request is recorded and
// waits until the test completes it with answer() or fail(). Sends follow the
// client's rules: refused while not ready, for an empty text or one over the
// host's limit, and with a full outbox ("Waiting to send.").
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

  bool ready() const override { return isReady; }
  bool supportsWorkspaceTools() const override { return offersWorkspaceTools; }
  std::optional<ChatWorkspaceScope> workspaceScope() const override { return scope; }
  CodexModelConfigSummary modelConfig() const override { return config; }
  std::map<std::string, int> gitUpdates() const override { return updates; }
  std::optional<std::string> notice() const override { return clientNotice; }

  bool sendText(const std::string& text, bool keepDraft) override {
    if (!isReady || !takesTexts || text.empty() || text.size() > ProjectChatClient::kMaxTextBytes)
      return false;
    if (waiting >= ProjectChatClient::kOutboxLimit) {
      clientNotice = ProjectChatClient::kWaitingToSend;
      changed();
      return false;
    }
    ++waiting;
    sent.push_back({text, keepDraft});
    return true;
  }

  Task<GitOperationResult> requestGit(GitOperationRequest request,
                                      ChatWorkspaceScope forScope) override {
    Completion<GitOperationResult> completion;
    calls.push_back({std::move(request), std::move(forScope), completion});
    co_return co_await completion;
  }

  void announce() { changed(); }
  void answer(std::size_t call, GitOperationResult result) {
    calls.at(call).completion.resolve(std::move(result));
  }
  // Fails the call as the client does: with its request error.
  void fail(std::size_t call, const std::string& text) {
    calls.at(call).completion.fail(ProjectChatClient::ModelRequestError(text));
  }
};

}  // namespace hx::test
