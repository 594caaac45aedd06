// Git on the computer for the git panel: one "gitOperation" per request,
// answered by its "gitResult" or given up after a minute, and the change
// notices the git views refresh on.

#include "remote/chat/project_chat_client.h"

namespace hx {

Task<GitOperationResult> ProjectChatClient::requestGit(GitOperationRequest request,
                                                       ChatWorkspaceScope scope) {
  if (!ready.get()) throw ModelRequestError(kConnectToYourMac);
  if (workspaceScope() != scope) throw ModelRequestError(kConnectToYourMac);
  if (!supportsWorkspaceTools.get()) throw ModelRequestError(kUpdateHost);
  const ChatPacket packet{.kind = "gitOperation",
                          .request = Uuid::random(),
                          .room = scope.room,
                          .project = scope.project,
                          .gitOperation = std::move(request)};
  const Completion<GitOperationResult> reply;
  gitRequests_.insert_or_assign(packet.request, GitRequest{.scope = scope, .reply = reply});
  // A refused send is left to the expiry.
  sendPacket(packet);
  spawn(loop_, expireGitRequest(weak_from_this(), packet.request), "git request expiry");
  co_return co_await reply;
}

Task<void> ProjectChatClient::expireGitRequest(std::weak_ptr<ProjectChatClient> weak,
                                               Uuid request) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kGitRequestTimeout);
  const auto client = weak.lock();
  if (!client) co_return;
  const auto found = client->gitRequests_.find(request);
  if (found == client->gitRequests_.end()) co_return;
  // Removed before resuming: the answer arriving later finds nothing.
  Completion<GitOperationResult> reply = found->second.reply;
  client->gitRequests_.erase(found);
  reply.fail(ModelRequestError(kRefreshAndTryAgain));
}

void ProjectChatClient::onGitChanged(const ChatPacket& packet) {
  if (!packet.project) return;
  gitUpdates.modify([&](std::map<std::string, int>& counts) { ++counts[*packet.project]; });
}

void ProjectChatClient::onGitResult(const ChatPacket& packet) {
  const auto found = gitRequests_.find(packet.request);
  if (found == gitRequests_.end()) return;
  GitRequest waiting = std::move(found->second);
  gitRequests_.erase(found);
  const ChatWorkspaceScope& scope = waiting.scope;
  const bool sameChat =
      workspaceScope() == scope && packet.project == scope.project && packet.room == scope.room;
  if (!sameChat || !packet.gitResult) {
    waiting.reply.fail(ModelRequestError(kOpenGitAgain));
  } else if (packet.gitResult->error) {
    waiting.reply.fail(ModelRequestError(*packet.gitResult->error));
  } else {
    waiting.reply.resolve(*packet.gitResult);
  }
}

}  // namespace hx
