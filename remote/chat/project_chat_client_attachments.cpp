// Files picked for a chat: this device's own copies of them in the current
// computer's attachments folder, recorded on the attachment line; where a
// stored copy lives; and the file transfer's signals, which pass through the
// chat channel as "fileSignal" packets the client does not read.

#include <algorithm>

#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger attachmentsLog("chat");

// Copies each file into the host's attachments; the names of those copied,
// in order. Runs off the loop.
std::vector<std::string> copyAttachments(const ChatHistoryStore& store,
                                         const std::vector<std::filesystem::path>& files,
                                         const std::string& hostID) {
  std::vector<std::string> names;
  for (const auto& file : files) {
    try {
      names.push_back(store.storeAttachment(file, hostID));
    } catch (const std::exception& e) {
      attachmentsLog.warning("attachment copy of " + file.string() + " not made: " + e.what());
    }
  }
  return names;
}

}  // namespace

bool ProjectChatClient::lineMatchesAttachment(const ChatLine& line, const Uuid& attachment) {
  return line.attachment && (line.id == attachment || line.attachment->transferID == attachment);
}

std::optional<CachedChatRoom> ProjectChatClient::roomInScope(const ChatWorkspaceScope& scope) {
  if (currentHostID() != scope.host) return std::nullopt;
  auto held = registry_.room(scope.room);
  if (!held || held->project != scope.project) return std::nullopt;
  return held;
}

Task<void> ProjectChatClient::storeAttachmentCopies(std::vector<std::filesystem::path> files,
                                                    Uuid attachment, ChatWorkspaceScope scope) {
  return recordAttachmentCopies(weak_from_this(), std::move(files), attachment, std::move(scope));
}

Task<void> ProjectChatClient::recordAttachmentCopies(std::weak_ptr<ProjectChatClient> weak,
                                                     std::vector<std::filesystem::path> files,
                                                     Uuid attachment, ChatWorkspaceScope scope) {
  std::optional<ChatHistoryStore> store;
  {
    const auto client = weak.lock();
    if (!client || !client->roomInScope(scope)) co_return;
    store = client->registry_.store();
  }
  auto work = [store = *store, files = std::move(files), host = scope.host] {
    return copyAttachments(store, files, host);
  };
  const std::vector<std::string> names = co_await offLoop(std::move(work));

  // The computer may have changed meanwhile: its rooms never get the copies.
  const auto client = weak.lock();
  if (!client || names.empty()) co_return;
  auto held = client->roomInScope(scope);
  if (!held) co_return;
  const auto line = std::ranges::find_if(
      held->lines, [&](const ChatLine& l) { return lineMatchesAttachment(l, attachment); });
  if (line == held->lines.end()) co_return;
  line->attachment->localFiles = names;
  client->registry_.mutate(*held, false, false);
  if (client->room.get() == held->id) client->publishLines(*held);
}

std::optional<std::filesystem::path> ProjectChatClient::localAttachmentURL(
    const std::string& name) const {
  // The store refuses any name it could not have made.
  if (!registry_.hostID() || !ChatHistoryStore::isValidAttachmentName(name)) return std::nullopt;
  return registry_.store().attachmentPath(name, *registry_.hostID());
}

bool ProjectChatClient::sendFileSignal(const std::string& text) {
  if (!ready.get()) return false;
  ChatPacket signal{.kind = "fileSignal"};
  signal.text = text;
  sendPacket(signal);
  return true;
}

}  // namespace hx
