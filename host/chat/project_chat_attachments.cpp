// Files a device sends into a chat arrive over the file transfer, which saves
// them and hands them over here on the model loop: they are registered in the
// attachment store, the message is acknowledged and shown, and the upload
// becomes a Codex message. Every refusal is thrown back to the transfer, which
// reports it to the device; the saved files stay where they are.

#include <algorithm>
#include <utility>

#include "core/base/platform_file_error.h"
#include "host/chat/project_chat_host.h"
#include "host/git/studio_git_failure.h"

namespace hx::chat {

namespace {

[[noreturn]] void reopenTheChat() { throw StudioGitFailure(std::string(ProjectChatHost::filesSavedReopenChat)); }

}  // namespace

void ProjectChatHost::ingestChatAttachment(const FileTransferHost::ChatAttachment& upload) {
  loop_.checkCurrent();
  const Uuid& messageID = upload.requestID;
  const Uuid& roomID = upload.roomID;
  const std::string& deviceID = upload.peerID;

  reloadCatalogFromCodexState();
  std::optional<std::string> projectID = upload.project;
  if (!projectID) {
    const auto known = rooms_.find(roomID);
    if (known == rooms_.end()) reopenTheChat();
    projectID = known->second.project;
  }
  const std::optional<ActiveRoom> joined = joinOrCreateRoom(roomID, projectID, upload.thread, deviceID, std::nullopt);
  if (!joined || joined->project != *projectID) reopenTheChat();
  const auto project = catalog_.find(joined->project);
  if (project == catalog_.end()) reopenTheChat();

  if (const std::optional<StudioChatAttachments::Entry> stored = attachments_.loadEntry(messageID)) {
    // The same upload again (the device did not hear the first answer).
    if (stored->project == joined->project && stored->room == roomID) {
      ChatPacket ack{.kind = "ack", .request = messageID};
      ack.room = roomID;
      send(ack, deviceID);
      return;
    }
    throw PlatformFileError(PlatformFileError::Code::fileReadNoPermission,
                            "upload " + messageID.toString() + " is stored for another chat");
  }
  if (std::ranges::find(processedRequests_, messageID) != processedRequests_.end()) {
    throw PlatformFileError(PlatformFileError::Code::fileWriteFileExists,
                            "message " + messageID.toString() + " was taken before");
  }

  const ChatAttachmentMeta description =
      attachments_.registerFiles(upload.files, upload.names, messageID, roomID, joined->project, joined->thread,
                                 upload.caption.value_or(""));
  registerRequest(messageID);
  ChatPacket ack{.kind = "ack", .request = messageID};
  ack.room = roomID;
  send(ack, deviceID);
  ChatLine line{.id = messageID,
                .role = "user",
                .text = upload.caption.value_or(""),
                .date = loop_.wallNow(),
                .attachment = description,
                .origin = MessageOrigin::host};
  broadcastLineToThreadRooms(line, roomID, std::nullopt);

  ChatAttachmentMessage message = ChatAttachmentMessage::classify(upload.files);
  if (!message.startsTurn(upload.caption, workspaceDevices_.contains(deviceID))) {
    ChatLine saved{.id = Uuid::random(),
                   .role = "system",
                   .text = savedAttachmentLineText(attachments_.downloads, home_, upload.files),
                   .date = loop_.wallNow(),
                   .origin = MessageOrigin::client};
    broadcastLine(saved, roomID, std::nullopt, std::nullopt);
    return;
  }

  // The room as it is now: the line's delivery does not change it, but the
  // worktree and thread are read after every other step.
  const auto room = rooms_.find(roomID);
  const ActiveRoom current = room != rooms_.end() ? room->second : *joined;
  Submission submission = prepareSubmission(roomID, current.project,
                                            current.cwdOverride.value_or(project->second.directory), messageID,
                                            deviceID);
  submission.uploadText = message.text(upload.caption);
  submission.upload = std::move(message);
  launch("chat upload submission", runSubmission, std::move(submission));
}

}  // namespace hx::chat
