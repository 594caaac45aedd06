// Git requests of devices: who may ask (a workspace device that is a member
// of the project's room), one change per project at a time, each change
// handled once, the work on the host's git thread, "gitChanged" to the
// project's devices before the requester's "gitResult".

#include <exception>
#include <utility>

#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

const Logger gitLog("project-chat");

// The result as the send path writes it: invalid UTF-8 becomes U+FFFD.
std::optional<std::size_t> encodedSize(const GitOperationResult& result) {
  try {
    return dumpJson(result.toJson()).size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

GitOperationResult failedWith(std::string text) {
  GitOperationResult result;
  result.error = std::move(text);
  return result;
}

}  // namespace

GitOperationResult ProjectChatHost::fittedGitResult(GitOperationResult result) {
  const std::optional<std::size_t> size = encodedSize(result);
  // A result that cannot be written at all would never reach the device.
  if (!size) return failedWith("Git failed.");
  if (*size > maxGitResultBytes) return failedWith("Repository too large.");
  return result;
}

void ProjectChatHost::sendGitResult(const GitOperationResult& result, const ChatPacket& request,
                                    const std::string& deviceID) {
  ChatPacket reply{.kind = "gitResult", .request = request.request};
  reply.room = request.room;
  reply.project = request.project;
  reply.gitResult = result;
  send(reply, deviceID);
}

void ProjectChatHost::handleGitOperation(const ChatPacket& packet, const std::string& deviceID) {
  const auto refuse = [&](std::string text) { sendGitResult(failedWith(std::move(text)), packet, deviceID); };
  if (!workspaceDevices_.contains(deviceID) || !packet.project || !packet.room || !packet.gitOperation) {
    refuse("Reconnect and open the project chat.");
    return;
  }
  const std::string& projectID = *packet.project;
  const GitOperationRequest& request = *packet.gitOperation;
  const bool mutating = GitOperationRequest::isMutating(request.action);
  // Reading requests, the frequent ones, trust the catalog they know.
  if (mutating || !catalog_.contains(projectID)) reloadCatalogFromCodexState();
  const auto project = catalog_.find(projectID);
  if (project == catalog_.end()) {
    refuse("Project unavailable.");
    return;
  }
  std::optional<ActiveRoom> room;
  if (const auto it = rooms_.find(*packet.room); it != rooms_.end()) {
    room = it->second;
  } else {
    room = joinOrCreateRoom(*packet.room, projectID, std::nullopt, deviceID, std::nullopt);
  }
  // An existing room is never joined here.
  if (!room || room->project != projectID || !room->members.contains(deviceID)) {
    refuse("Project unavailable.");
    return;
  }
  if (mutating) {
    if (gitBusy_.contains(projectID)) {
      refuse("Another Git action is running.");
      return;
    }
    if (!registerRequest(packet.request)) {
      refuse("Already handled. Refresh.");
      return;
    }
    gitBusy_.insert(projectID);
  }
  StudioGitService service(room->cwdOverride.value_or(project->second.directory), shellHelper_, codexHome_);
  spawn(loop_,
        finishGitOperation(shared_from_this(), std::move(service), request, projectID, currentChannel(deviceID),
                           deviceID, packet),
        "chat git operation");
}

Task<GitOperationResult> ProjectChatHost::runGitOperation(EventLoop& worker, StudioGitService service,
                                                          GitOperationRequest request) {
  try {
    co_return co_await service.performOn(worker, std::move(request));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    co_return failedWith(error.what());
  }
}

// Holds the host until the result is back: the busy flag must be cleared.
Task<void> ProjectChatHost::finishGitOperation(std::shared_ptr<ProjectChatHost> host, StudioGitService service,
                                               GitOperationRequest request, std::string projectID,
                                               std::weak_ptr<ChatPeerChannel> channel, std::string deviceID,
                                               ChatPacket packet) {
  const std::shared_ptr<LoopThread> worker = host->gitWorker();
  const bool mutating = GitOperationRequest::isMutating(request.action);
  GitOperationResult result = co_await runGitOperation(worker->loop(), std::move(service), std::move(request));

  if (mutating) {
    host->gitBusy_.erase(projectID);
    std::set<std::string> recipients;
    for (const auto& [id, room] : host->rooms_) {
      if (room.project != projectID) continue;
      for (const std::string& member : room.members) {
        if (host->workspaceDevices_.contains(member)) recipients.insert(member);
      }
    }
    ChatPacket changed{.kind = "gitChanged"};
    changed.project = projectID;
    for (const std::string& member : recipients) host->send(changed, member);
  }
  // A device that went away or came back on a new channel gets no answer.
  const std::shared_ptr<ChatPeerChannel> asked = channel.lock();
  if (!asked || host->currentChannel(deviceID) != asked) {
    gitLog.info("git result for " + deviceID + " dropped: its chat channel changed");
    co_return;
  }
  host->sendGitResult(fittedGitResult(std::move(result)), packet, deviceID);
}

}  // namespace hx::chat
