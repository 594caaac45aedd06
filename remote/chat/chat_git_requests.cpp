#include "remote/chat/chat_git_requests.h"

#include <utility>

namespace hx {

ChatGitRequests::ChatGitRequests(EventLoop& loop, Published<std::map<std::string, int>>& updates,
                                 Link link)
    : loop_(loop), updates_(updates), link_(std::move(link)) {}

Task<GitOperationResult> ChatGitRequests::request(GitOperationRequest operation,
                                                  ChatWorkspaceScope scope) {
  if (!link_.ready()) throw ChatRequestError(ChatRequestError::kConnectToYourMac);
  if (link_.scope() != scope) throw ChatRequestError(ChatRequestError::kConnectToYourMac);
  if (!link_.workspaceTools()) throw ChatRequestError(ChatRequestError::kUpdateHost);
  const ChatPacket packet{.kind = "gitOperation",
                          .request = Uuid::random(),
                          .room = scope.room,
                          .project = scope.project,
                          .gitOperation = std::move(operation)};
  const Completion<GitOperationResult> reply = awaitAnswer(packet.request, scope);
  // A refused send is left to the expiry.
  link_.send(packet);
  spawn(loop_, expire(requests_, packet.request), "git request expiry");
  co_return co_await reply;
}

Completion<GitOperationResult> ChatGitRequests::awaitAnswer(const Uuid& id,
                                                            ChatWorkspaceScope scope) {
  const Completion<GitOperationResult> reply;
  requests_->insert_or_assign(id, Waiting{.scope = std::move(scope), .reply = reply});
  return reply;
}

Task<void> ChatGitRequests::expire(std::weak_ptr<Requests> weak, Uuid id) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kTimeout);
  const auto requests = weak.lock();
  if (!requests) co_return;
  const auto found = requests->find(id);
  if (found == requests->end()) co_return;
  // Removed before resuming: the answer arriving later finds nothing.
  Completion<GitOperationResult> reply = found->second.reply;
  requests->erase(found);
  reply.fail(ChatRequestError(kRefreshAndTryAgain));
}

void ChatGitRequests::failAll() {
  // Taken out before any caller resumes: each is resumed exactly once.
  Requests waiting = std::exchange(*requests_, {});
  for (auto& [id, request] : waiting) request.reply.fail(ChatRequestError(kReconnectToRefreshGit));
}

void ChatGitRequests::onChanged(const ChatPacket& packet) {
  if (!packet.project) return;
  updates_.modify([&](std::map<std::string, int>& counts) { ++counts[*packet.project]; });
}

void ChatGitRequests::onResult(const ChatPacket& packet) {
  const auto found = requests_->find(packet.request);
  if (found == requests_->end()) return;
  Waiting waiting = std::move(found->second);
  requests_->erase(found);
  const ChatWorkspaceScope& scope = waiting.scope;
  const bool sameChat =
      link_.scope() == scope && packet.project == scope.project && packet.room == scope.room;
  if (!sameChat || !packet.gitResult) {
    waiting.reply.fail(ChatRequestError(kOpenGitAgain));
  } else if (packet.gitResult->error) {
    waiting.reply.fail(ChatRequestError(*packet.gitResult->error));
  } else {
    waiting.reply.resolve(*packet.gitResult);
  }
}

}  // namespace hx
