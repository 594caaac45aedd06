// Rooms moved into new worktrees: a chat opened on a branch, or an open chat
// switched by its slash action. git runs on the host's git thread; the room
// is looked up again once the worktree is there.

#include <utility>

#include "host/chat/project_chat_host.h"
#include "platform/runtime/run_on.h"

namespace hx::chat {

namespace {

const Logger worktreeLog("project-chat");

Task<std::filesystem::path> createOwning(StudioGitService service, std::optional<std::string> branch) {
  co_return co_await service.createWorktree(std::move(branch));
}

}  // namespace

std::shared_ptr<LoopThread> ProjectChatHost::gitWorker() {
  if (!gitWorker_) gitWorker_ = std::make_shared<LoopThread>("chat-git");
  return gitWorker_;
}

Task<std::filesystem::path> ProjectChatHost::createWorktree(EventLoop& worker, StudioCatalogProject project,
                                                            std::filesystem::path helper,
                                                            std::filesystem::path codexHome,
                                                            std::optional<std::string> branch) {
  // Always from the project's own folder, also for a room already in a
  // worktree.
  StudioGitService service(project.directory, std::move(helper), std::move(codexHome));
  return runOn(worker, createOwning(std::move(service), std::move(branch)), "chat worktree");
}

void ProjectChatHost::openRoomInWorktree(const StudioCatalogProject& project, const std::string& branch,
                                         const Uuid& roomID, const Uuid& request, const std::string& deviceID) {
  launch("chat open in worktree", moveRoomToWorktree, project, branch, roomID, std::make_pair(request, deviceID));
}

void ProjectChatHost::switchChatToWorktree(const StudioCatalogProject& project, const ChatSlashActionRequest& action,
                                           const Uuid& roomID) {
  // The base branch a device may send changes nothing: a new worktree
  // always starts at the project's HEAD.
  launch("chat switch to worktree", moveRoomToWorktree, project, action.argument, roomID, std::nullopt);
}

// `opener` is the open request and its device; none for the slash action.
Task<void> ProjectChatHost::moveRoomToWorktree(std::weak_ptr<ProjectChatHost> host, StudioCatalogProject project,
                                               std::optional<std::string> branch, Uuid roomID,
                                               std::optional<std::pair<Uuid, std::string>> opener) {
  std::shared_ptr<LoopThread> worker;
  std::filesystem::path helper;
  std::filesystem::path codexHome;
  if (auto self = host.lock()) {
    worker = self->gitWorker();
    helper = self->shellHelper_;
    codexHome = self->codexHome_;
  } else {
    co_return;
  }
  std::optional<std::filesystem::path> made;
  std::string failure;
  try {
    made = co_await createWorktree(worker->loop(), std::move(project), std::move(helper), std::move(codexHome),
                                   std::move(branch));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }

  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const auto it = self->rooms_.find(roomID);
  if (it == self->rooms_.end()) {
    if (made) worktreeLog.info("worktree " + made->string() + " made for a chat that has closed");
    co_return;
  }
  if (!made) {
    const std::string text = "Couldn't create worktree: " + failure;
    if (opener) {
      ChatPacket error{.kind = "error", .request = opener->first};
      error.room = roomID;
      error.text = text;
      self->send(error, opener->second);
    } else {
      self->postSystemLine(roomID, text);
    }
    co_return;
  }

  ActiveRoom room = it->second;
  room.cwdOverride = *made;
  self->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = room; });
  const std::string path = made->string();
  if (opener) {
    ChatThreadLiveSettings settings;
    settings.threadID = room.thread;
    settings.cwd = path;
    settings.isWorktree = true;
    settings.ownerKind = "ours";
    ChatPacket opened{.kind = "opened", .request = opener->first};
    opened.room = roomID;
    opened.project = room.project;
    opened.text = room.name;
    opened.thread = room.thread;
    opened.threadSettings = settings;
    self->send(opened, opener->second);
    self->postSystemLine(roomID, "Created worktree: " + path);
    co_return;
  }

  ChatThreadLiveSettings settings;
  if (room.hasThread()) settings = self->broker_->liveSettings(*room.thread);
  if (settings == ChatThreadLiveSettings{}) {
    settings.threadID = room.thread;
    settings.ownerKind = "ours";
  }
  settings.cwd = path;
  settings.isWorktree = true;
  for (const std::string& member : room.members) {
    ChatPacket changed{.kind = "threadSettingsChanged"};
    changed.room = roomID;
    changed.project = room.project;
    changed.thread = room.thread;
    changed.threadSettings = settings;
    self->send(changed, member);
  }
  self->postSystemLine(roomID, "Switched to worktree: " + path);
}

}  // namespace hx::chat
