#include "remote/app/chat_files.h"

#include <system_error>

#include "common/files/file_transfer_client.h"
#include "core/base/error_text.h"
#include "core/chat/chat_attachment_kind.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"

namespace hx {
namespace {

const Logger chatFilesLog("app");

ChatAttachmentMeta describe(const std::vector<std::filesystem::path>& files, const Uuid& message) {
  ChatAttachmentMeta attachment{.kind = ChatAttachmentKind::of(files), .transferID = message};
  for (const auto& file : files) {
    attachment.names.push_back(file.filename().string());
    std::error_code unreadable;
    const auto size = std::filesystem::file_size(file, unreadable);
    if (!unreadable) attachment.totalBytes += static_cast<std::int64_t>(size);
  }
  return attachment;
}

}  // namespace

std::shared_ptr<ChatFiles> ChatFiles::create(EventLoop& loop,
                                             std::shared_ptr<ProjectChatClient> chat,
                                             FileTransferClient& files, Credentials credentials) {
  std::shared_ptr<ChatFiles> made(
      new ChatFiles(loop, std::move(chat), files, std::move(credentials)));
  made->wire();
  return made;
}

ChatFiles::ChatFiles(EventLoop& loop, std::shared_ptr<ProjectChatClient> chat,
                     FileTransferClient& files, Credentials credentials)
    : loop_(loop), chat_(std::move(chat)), files_(files), credentials_(std::move(credentials)) {}

ChatFiles::~ChatFiles() {
  chat_->sendChatFiles = nullptr;
  chat_->openChatAttachment = nullptr;
  chat_->onFileSignal = nullptr;
  files_.fallbackSendSignal = nullptr;
}

void ChatFiles::wire() {
  const std::weak_ptr<ChatFiles> weak = weak_from_this();
  chat_->sendChatFiles = [weak](std::vector<std::filesystem::path> files, std::string text,
                                ChatWorkspaceScope scope) {
    return send(weak, std::move(files), std::move(text), std::move(scope));
  };
  chat_->openChatAttachment = [weak](Uuid message, ChatWorkspaceScope scope) {
    return open(weak, message, std::move(scope));
  };
  chat_->onFileSignal = [weak](const std::string& text) {
    if (const auto self = weak.lock()) self->files_.receiveFallbackSignal(text);
  };
  files_.fallbackSendSignal = [weak](const std::string& text) {
    const auto self = weak.lock();
    return self && self->chat_->sending().sendFileSignal(text);
  };
}

bool ChatFiles::pick(std::vector<std::filesystem::path> files, std::string caption) {
  const auto scope = chat_->workspaceScope();
  if (!scope || files.empty()) {
    chat_->notice.set(ChatTurns::kConnectAndChooseAProject);
    return false;
  }
  spawn(loop_, chat_->sendChatFiles(std::move(files), std::move(caption), *scope), "chat files");
  return true;
}

Task<void> ChatFiles::send(std::weak_ptr<ChatFiles> weak, std::vector<std::filesystem::path> files,
                           std::string caption, ChatWorkspaceScope scope) {
  const Uuid message = Uuid::random();
  std::optional<RelayCredentials> credentials;
  FileTransferPurposeWire::Chat purpose{
      .requestID = message, .roomID = scope.room, .project = scope.project};
  std::shared_ptr<ProjectChatClient> chat;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    chat = self->chat_;
    const auto room = chat->sending().appendLocalUserLine(
        message, caption, describe(files, message), ChatDeliveryState::sending);
    if (!room) co_return;
    scope.room = *room;
    purpose.roomID = *room;
    purpose.thread = chat->thread.get();
    if (!caption.empty()) purpose.caption = caption;
    credentials = self->credentials_(scope.host);
  }
  co_await chat->sending().storeAttachmentCopies(files, message, scope);

  auto self = weak.lock();
  if (!self) co_return;
  if (!credentials) {
    self->failed(message, scope, "no credentials for computer " + scope.host);
    co_return;
  }
  FileTransferClient& transfer = self->files_;
  self.reset();
  const FileTransferPurposeWire chatPurpose(purpose);
  std::exception_ptr failure;
  try {
    co_await transfer.send(files, chatPurpose, *credentials);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (const auto alive = weak.lock())
    alive->failed(message, scope, errorText(failure, "unknown failure"));
}

void ChatFiles::failed(const Uuid& message, const ChatWorkspaceScope& scope,
                       const std::string& why) {
  chatFilesLog.warning("files of message " + message.toString() + " not sent: " + why);
  chat_->sending().retractRejectedLine(message, scope.room);
  chat_->toast.set(ProjectChatClient::kMessageFailed);
}

Task<void> ChatFiles::open(std::weak_ptr<ChatFiles> weak, Uuid message, ChatWorkspaceScope scope) {
  std::optional<RelayCredentials> credentials;
  FileTransferClient* transfer = nullptr;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    credentials = self->credentials_(scope.host);
    transfer = &self->files_;
  }
  if (!credentials) co_return;
  const ChatAttachmentReference reference{.room = scope.room, .message = message};
  co_await transfer->pull(reference, *credentials);
}

}  // namespace hx
