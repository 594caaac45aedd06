// Turns of a room: a message becomes a Codex submission whose outcome binds
// the room to its thread; more text for a running turn, stopping it, editing
// the thread's queue; chat commands (plan mode before the first message, the
// others through the broker). Every task holds the host weakly and carries
// copies of its values.

#include <exception>
#include <utility>

#include "core/base/error_text.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/rpc/off_loop.h"
#include "host/codex/rpc/studio_errors.h"

namespace hx::chat {

namespace {

// The text of the call's failure; none when it succeeded.
Task<std::optional<std::string>> failureOf(Task<void> call) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::nullopt;
  co_return errorText(failure, "Unknown error");
}

std::vector<Json> codexInput(const std::string& text, const std::vector<std::string>& imagePaths,
                             const std::vector<std::string>& audioPaths) {
  std::vector<Json> input;
  if (!text.empty()) input.push_back(Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}});
  for (const auto& path : imagePaths) input.push_back(Json{{"type", "localImage"}, {"path", path}});
  for (const auto& path : audioPaths) input.push_back(Json{{"type", "localAudio"}, {"path", path}});
  return input;
}

bool isPlanMode(const std::optional<CodexConfigEdit>& edit) {
  if (!edit || !edit->collaborationMode) return false;
  std::string mode = *edit->collaborationMode;
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mode == "plan";
}

}  // namespace

std::shared_ptr<ProjectChatBroker> ProjectChatHost::brokerOf(const std::weak_ptr<ProjectChatHost>& host) {
  const auto self = host.lock();
  return self ? self->broker_ : nullptr;
}

void ProjectChatHost::postSystemLine(const Uuid& roomID, const std::string& text) {
  ChatLine line{.id = Uuid::random(), .role = "system", .text = text, .date = loop_.wallNow()};
  line.origin = MessageOrigin::client;
  broadcastLine(line, roomID, std::nullopt, std::nullopt);
}

// --- Submissions ------------------------------------------------------------------

std::optional<std::string> ProjectChatHost::newThreadName(bool roomHasThread, const Uuid& roomID,
                                                          const std::string& projectName) const {
  if (roomHasThread) return std::nullopt;
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end() || it->second.name == projectName) return std::nullopt;
  return it->second.name;
}

ProjectChatHost::Submission ProjectChatHost::prepareSubmission(const Uuid& roomID, const std::string& projectID,
                                                                const std::filesystem::path& folder,
                                                                const Uuid& lineID,
                                                                const std::string& deviceID) const {
  const auto room = rooms_.find(roomID);
  const bool bound = room != rooms_.end() && room->second.hasThread();
  const std::optional<std::string> thread = bound ? room->second.thread : std::nullopt;
  // The settings chosen while the room had no thread go with its first
  // message.
  std::optional<CodexConfigEdit> edit;
  if (room != rooms_.end() && !bound) edit = room->second.pendingSettingsEdit;
  const auto project = catalog_.find(projectID);
  const std::string projectName = project != catalog_.end() ? project->second.name : folder.filename().string();
  return Submission{.broker = {.threadID = thread,
                               .cwd = folder,
                               .clientMessageID = lineID,
                               .threadName = newThreadName(bound, roomID, projectName),
                               .settingsEdit = std::move(edit),
                               .modelID = configCache_ ? configCache_->effectiveModelID() : std::nullopt},
                    .roomID = roomID,
                    .projectID = projectID,
                    .deviceID = deviceID};
}

void ProjectChatHost::submitText(const Uuid& roomID, const std::string& projectID, const std::filesystem::path& folder,
                                 const std::string& text, const std::vector<std::string>& imagePaths,
                                 const std::vector<std::string>& audioPaths, const Uuid& lineID,
                                 const std::string& deviceID) {
  Submission submission = prepareSubmission(roomID, projectID, folder, lineID, deviceID);
  submission.broker.input = codexInput(text, imagePaths, audioPaths);
  launch("chat submission", runSubmission, std::move(submission));
}

Task<void> ProjectChatHost::runSubmission(std::weak_ptr<ProjectChatHost> host, Submission submission) {
  if (host.expired()) co_return;
  if (submission.upload) {
    // Decoding a phone's photo takes long enough to stall every device's
    // chat: it runs beside the loop, after the device saw its line. The
    // work gets only the upload, never the host, whose state is the loop's.
    Task<ChatAttachmentMessage> converting = offLoop([upload = std::move(*submission.upload)]() mutable {
      upload.convertImages();
      return upload;
    });
    const ChatAttachmentMessage converted = co_await std::move(converting);
    submission.broker.input = converted.input(submission.uploadText);
  }
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  const Uuid lineID = submission.broker.clientMessageID;
  std::optional<ProjectChatBroker::SubmitOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await broker->submit(submission.broker);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = host.lock();
  if (!self) co_return;
  const Uuid roomID = submission.roomID;

  if (failure) {
    ChatPacket rejected{.kind = "rejected", .request = lineID};
    rejected.room = roomID;
    rejected.text = errorText(failure, "Unknown error");
    const auto room = self->rooms_.find(roomID);
    if (room == self->rooms_.end()) {
      rejected.project = submission.projectID;
      self->send(rejected, submission.deviceID);
      co_return;
    }
    const ActiveRoom current = room->second;
    rejected.project = current.project;
    rejected.thread = current.thread;
    for (const std::string& member : current.members) self->send(rejected, member);
    co_return;
  }

  const auto room = self->rooms_.find(roomID);
  const bool exists = room != self->rooms_.end();
  const bool wasUnbound = !exists || !room->second.hasThread();
  if (exists) {
    self->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) {
      const auto it = rooms.find(roomID);
      if (it == rooms.end()) return;
      if (it->second.thread != outcome->threadID) it->second.thread = outcome->threadID;
      it->second.pendingSettingsEdit.reset();
    });
  }
  // An upload stored under the line id learns its thread.
  self->attachments_.assignThread(lineID, roomID, outcome->threadID);
  if (wasUnbound) {
    self->announceRoomThread(roomID, outcome->turnID, lineID);
    // The new thread shows in the devices' thread lists.
    ChatPacket changed{.kind = "catalogChanged"};
    changed.project = submission.projectID;
    self->sendToWorkspace(changed);
  } else if (outcome->turnID) {
    self->announceRoomThread(roomID, outcome->turnID, lineID);
  }
}

// --- Running turns ----------------------------------------------------------------

Task<void> ProjectChatHost::steerRunningTurn(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                             ChatPacket packet, std::string text, Uuid steerID, Uuid roomID) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  const auto failure = co_await failureOf(broker->sendMessage(threadID, packet.turnID, text, steerID));
  if (auto self = host.lock(); self && failure) self->postSystemLine(roomID, "Couldn't send: " + *failure);
}

Task<void> ProjectChatHost::interruptRunningTurn(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                                 ChatPacket packet, Uuid roomID) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  const auto failure = co_await failureOf(broker->interruptTurn(threadID, packet.turnID));
  if (auto self = host.lock(); self && failure) self->postSystemLine(roomID, "Couldn't stop: " + *failure);
}

Task<void> ProjectChatHost::applyQueueAction(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                             ChatQueueActionRequest action, Uuid roomID) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  const auto failure = co_await failureOf(broker->performQueueAction(threadID, std::move(action)));
  if (auto self = host.lock(); self && failure) self->postSystemLine(roomID, "Queue action failed: " + *failure);
}

// --- Chat commands ----------------------------------------------------------------

void ProjectChatHost::performSlashAction(const ChatSlashActionRequest& action, const Uuid& roomID,
                                         const ActiveRoom& room, const StudioCatalogProject& project,
                                         const std::string& deviceID) {
  const std::filesystem::path folder = room.cwdOverride.value_or(project.directory);
  using Command = ChatSlashActionRequest::Command;
  if (action.command == Command::createWorktree) {
    workspace_->switchChatToWorktree(project, action, roomID);
    return;
  }
  if (action.command == Command::plan && !room.hasThread()) {
    // Plan mode waits in the room's settings until its first message makes
    // the thread.
    ActiveRoom updated = rooms_.contains(roomID) ? rooms_.at(roomID) : room;
    const bool on = action.turnsPlanModeOn(isPlanMode(updated.pendingSettingsEdit));
    CodexConfigEdit edit = updated.pendingSettingsEdit.value_or(CodexConfigEdit{.threadScoped = true});
    edit.collaborationMode = on ? "plan" : "default";
    edit.threadScoped = true;
    updated.pendingSettingsEdit = edit;
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = updated; });
    const ChatThreadLiveSettings settings = workspace_->pendingThreadSettings(updated, project);
    for (const std::string& member : updated.members) {
      ChatPacket changed{.kind = "threadSettingsChanged"};
      changed.room = roomID;
      changed.project = updated.project;
      changed.threadSettings = settings;
      send(changed, member);
    }
    postSystemLine(roomID, on ? "Plan mode on." : "Plan mode off.");
    return;
  }
  const std::optional<std::string> modelID = configCache_ ? configCache_->effectiveModelID() : std::nullopt;
  launch("chat command", runSlashCommand, roomID, folder, action, modelID, room, deviceID);
}

Task<void> ProjectChatHost::runSlashCommand(std::weak_ptr<ProjectChatHost> host, Uuid roomID,
                                            std::filesystem::path folder, ChatSlashActionRequest action,
                                            std::optional<std::string> modelID, ActiveRoom room, std::string deviceID) {
  std::shared_ptr<ProjectChatBroker> broker;
  std::optional<std::string> threadID;
  if (auto self = host.lock()) {
    broker = self->broker_;
    if (const auto it = self->rooms_.find(roomID); it != self->rooms_.end()) threadID = it->second.thread;
  }
  if (!broker) co_return;
  const std::optional<std::string> failure = co_await failureOf(broker->runCommand(threadID, folder, action, modelID));
  const auto self = host.lock();
  if (!self || !failure) co_return;
  const std::string& message = *failure;
  if (action.command != ChatSlashActionRequest::Command::side) {
    self->postSystemLine(roomID, message);
    co_return;
  }
  // A failed side question is answered to the asker alone.
  ChatSideChatReply reply;
  if (const auto it = self->rooms_.find(roomID); it != self->rooms_.end()) {
    reply.parentThreadID = it->second.thread.value_or("");
  }
  reply.question = action.argument.value_or("");
  reply.error = message;
  ChatPacket packet{.kind = "sideChatReply"};
  packet.room = roomID;
  packet.project = room.project;
  packet.thread = room.thread;
  packet.sideChat = std::move(reply);
  self->send(packet, deviceID);
}

}  // namespace hx::chat
