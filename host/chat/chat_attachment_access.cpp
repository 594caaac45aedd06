#include "host/chat/chat_attachment_access.h"

#include "core/base/platform_file_error.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

std::vector<std::filesystem::path> resolveAttachmentFiles(const std::weak_ptr<ProjectChatHost>& host,
                                                          const StudioChatAttachments& store,
                                                          const std::string& deviceID,
                                                          const ChatAttachmentReference& reference) {
  const auto refuse = [&](const char* why) {
    return PlatformFileError(PlatformFileError::Code::fileReadNoPermission,
                             "attachment " + reference.message.toString() + " for " + deviceID + ": " + why);
  };
  const std::shared_ptr<ProjectChatHost> strong = host.lock();
  if (!strong) throw refuse("the chat host is gone");
  if (!strong->workspaceDevices().contains(deviceID)) throw refuse("not a workspace device");
  const auto room = strong->rooms().find(reference.room);
  if (room == strong->rooms().end()) throw refuse("no such room");
  if (!room->second.members.contains(deviceID)) throw refuse("not a member of the room");
  std::vector<std::filesystem::path> paths;
  for (auto& file : store.resolveFiles(reference.message, reference.room, room->second.project, room->second.thread)) {
    paths.push_back(std::move(file.path));
  }
  return paths;
}

}  // namespace hx::chat
