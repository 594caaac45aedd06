#pragma once

// Who may fetch a chat attachment's saved files again: a device that works in
// the project and is a member of the room the reference names. The file
// transfer asks through its resolveChatAttachment hook.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/file_channel_wire.h"
#include "host/codex/cli/studio_chat_attachments.h"

namespace hx::chat {

class ProjectChatHost;

// The attachment's files, each still exactly as registered (the store's
// resolveFiles for the room's project and thread; its errors pass through).
// Throws PlatformFileError fileReadNoPermission when the host is gone, the
// device is not a workspace device, the room is unknown or the device is not
// one of its members. On the model loop.
std::vector<std::filesystem::path> resolveAttachmentFiles(const std::weak_ptr<ProjectChatHost>& host,
                                                          const StudioChatAttachments& store,
                                                          const std::string& deviceID,
                                                          const ChatAttachmentReference& reference);

}  // namespace hx::chat
