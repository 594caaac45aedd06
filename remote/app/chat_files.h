#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/relay_credentials.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx {

class FileTransferClient;
class ProjectChatClient;

// The chat's files on this device. Files picked for the selected chat become
// a message of their own: the user's line with an attachment that names
// them, copies of them kept in the chat's attachments folder, and the files
// themselves sent to the computer through the program's one file transfer
// client, under the line's id; the computer's "ack" and its line for that id
// follow. A message's attachments come back through the same client. The
// transfer's signals use the chat channel while its own relay session is not
// ready.
//
// Made on the model's loop with create(); it sets the chat's file closures
// and the transfer's fallback, and its end unsets them. The chat and the
// transfer client outlive it.
class ChatFiles : public std::enable_shared_from_this<ChatFiles> {
 public:
  // The computer's stored credentials; none when they cannot be read.
  using Credentials = std::function<std::optional<RelayCredentials>(const std::string& hostID)>;

  static std::shared_ptr<ChatFiles> create(EventLoop& loop, std::shared_ptr<ProjectChatClient> chat,
                                           FileTransferClient& files, Credentials credentials);
  ~ChatFiles();
  ChatFiles(const ChatFiles&) = delete;
  ChatFiles& operator=(const ChatFiles&) = delete;

  // The picker's files for the selected chat, with `caption` as the
  // message's text; false (and "Connect and choose a project.") when no
  // chat of a project is selected.
  bool pick(std::vector<std::filesystem::path> files, std::string caption);

 private:
  ChatFiles(EventLoop& loop, std::shared_ptr<ProjectChatClient> chat, FileTransferClient& files,
            Credentials credentials);
  void wire();
  static Task<void> send(std::weak_ptr<ChatFiles> weak, std::vector<std::filesystem::path> files,
                         std::string caption, ChatWorkspaceScope scope);
  static Task<void> open(std::weak_ptr<ChatFiles> weak, Uuid message, ChatWorkspaceScope scope);
  // The line of a message whose files never reached the computer goes.
  void failed(const Uuid& message, const ChatWorkspaceScope& scope, const std::string& why);

  EventLoop& loop_;
  std::shared_ptr<ProjectChatClient> chat_;
  FileTransferClient& files_;
  Credentials credentials_;
};

}  // namespace hx
