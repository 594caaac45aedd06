// A device renames, archives or deletes a chat, lists the archived chats
// and brings one back. Codex has the last word on a thread's title; a chat
// that goes away leaves the host's view at once, before Codex answers.

#include <exception>
#include <utility>

#include "core/codec/unicode_text.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

constexpr std::string_view emptyTitle = "Chat title cannot be empty.";
constexpr std::string_view renameFailed = "Couldn't rename chat.";
constexpr std::string_view deleteFailed = "Couldn't delete chat.";
constexpr std::string_view missingChatID = "Missing chat ID.";
constexpr std::string_view unarchiveFailed = "Couldn't unarchive chat. ";

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// The requester and every workspace device, each once.
std::set<std::string> requesterAndWorkspace(const std::set<std::string>& workspace,
                                            const std::string& deviceID) {
  std::set<std::string> devices = workspace;
  devices.insert(deviceID);
  return devices;
}

// The broker call's failure; none when it succeeded. Cancellation is no
// failure: it ends the caller too.
Task<std::exception_ptr> brokerFailure(Task<void> call) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

}  // namespace

// --- Rename ------------------------------------------------------------------------

void ProjectChatHost::handleRenameThread(const ChatPacket& packet, const std::string& deviceID) {
  const std::string text = packet.text.value_or("");
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) {
    ChatPacket refusal{.kind = "error", .request = packet.request};
    refusal.room = packet.room;
    refusal.text = std::string(emptyTitle);
    refusal.thread = packet.thread;
    send(refusal, deviceID);
    return;
  }
  std::string title = Unicode::prefixOfGraphemes(trimmed, maxThreadTitleCharacters);
  if (hasText(packet.thread)) {
    spawn(loop_,
          performRenameThread(weak_from_this(), *packet.thread, std::move(title), deviceID, packet),
          "chat rename thread");
    return;
  }
  // A room without a thread exists only here: renamed here alone.
  if (packet.room && rooms_.contains(*packet.room)) {
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.at(*packet.room).name = title; });
  }
  ChatPacket renamed{.kind = "threadRenamed", .request = packet.request};
  renamed.room = packet.room;
  renamed.project = packet.project;
  renamed.text = std::move(title);
  send(renamed, deviceID);
}

Task<void> ProjectChatHost::performRenameThread(std::weak_ptr<ProjectChatHost> host,
                                                std::string threadID, std::string title,
                                                std::string deviceID, ChatPacket packet) {
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<std::exception_ptr> answer = brokerFailure(broker->renameThread(threadID, title));
  const std::exception_ptr failure = co_await std::move(answer);
  if (failure) {
    ChatPacket refusal{.kind = "error", .request = packet.request};
    refusal.room = packet.room;
    refusal.text = std::string(renameFailed);
    refusal.thread = threadID;
    self->send(refusal, deviceID);
    co_return;
  }
  // Rooms bound to the thread meanwhile take the title too.
  self->retitleThread(threadID, title);
  ChatPacket renamed{.kind = "threadRenamed", .request = packet.request};
  renamed.room = packet.room;
  renamed.project = packet.project;
  renamed.text = title;
  renamed.thread = threadID;
  for (const std::string& device : requesterAndWorkspace(self->workspaceDevices_, deviceID)) {
    self->send(renamed, device);
  }
}

// --- Archive and delete ------------------------------------------------------------

void ProjectChatHost::handleDeleteThread(const ChatPacket& packet, const std::string& deviceID) {
  if (hasText(packet.thread)) {
    const std::string& threadID = *packet.thread;
    forgetThread(threadID);
    spawn(loop_, performDeleteThread(weak_from_this(), threadID, deviceID, packet),
          "chat delete thread");
    return;
  }
  if (packet.room)
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.erase(*packet.room); });
  ChatPacket deleted{.kind = "threadDeleted", .request = packet.request};
  deleted.room = packet.room;
  deleted.project = packet.project;
  send(deleted, deviceID);
}

Task<void> ProjectChatHost::performDeleteThread(std::weak_ptr<ProjectChatHost> host,
                                                std::string threadID, std::string deviceID,
                                                ChatPacket packet) {
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<std::exception_ptr> answer = brokerFailure(broker->archiveThread(threadID));
  const std::exception_ptr failure = co_await std::move(answer);
  if (failure) {
    // The host's view stays without the thread: the device asked for it gone.
    ChatPacket refusal{.kind = "error", .request = packet.request};
    refusal.room = packet.room;
    refusal.text = std::string(deleteFailed);
    refusal.thread = threadID;
    self->send(refusal, deviceID);
    co_return;
  }
  ChatPacket deleted{.kind = "threadDeleted", .request = packet.request};
  deleted.room = packet.room;
  deleted.project = packet.project;
  deleted.thread = threadID;
  for (const std::string& device : requesterAndWorkspace(self->workspaceDevices_, deviceID)) {
    self->send(deleted, device);
  }
}

// --- Archived threads and unarchive ------------------------------------------------

void ProjectChatHost::handleArchivedThreadsList(const ChatPacket& packet,
                                                const std::string& deviceID) {
  spawn(loop_, performArchivedThreadsList(weak_from_this(), packet, deviceID),
        "chat archived threads");
}

std::vector<std::pair<std::string, std::string>> ProjectChatHost::projectNamesByFolder(
    const std::map<std::string, StudioCatalogProject>& catalog) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [id, project] : catalog) {
    names.emplace_back(
        StudioCatalogProjects::standardizedDirectory(project.directory.string()).string(),
        project.name);
  }
  return names;
}

Task<void> ProjectChatHost::performArchivedThreadsList(std::weak_ptr<ProjectChatHost> host,
                                                       ChatPacket packet, std::string deviceID) {
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  self->rebuildCatalog(projects);
  Task<std::vector<ArchivedThreadSummary>> loading =
      broker->loadArchivedThreads(archivedThreadLimit);
  std::vector<ArchivedThreadSummary> archived = co_await std::move(loading);
  std::map<std::string, std::string> nameByFolder;
  for (auto& [folder, name] : projectNamesByFolder(self->catalog_))
    nameByFolder.try_emplace(folder, name);
  for (ArchivedThreadSummary& summary : archived) {
    if (summary.projectName || summary.cwd.empty()) continue;
    // Only the project folder itself names a project, not a folder inside it.
    const auto it =
        nameByFolder.find(StudioCatalogProjects::standardizedDirectory(summary.cwd).string());
    if (it != nameByFolder.end()) summary.projectName = it->second;
  }
  ChatPacket reply{.kind = "archivedThreadsResult", .request = packet.request};
  reply.archivedThreads = std::move(archived);
  self->send(reply, deviceID);
}

void ProjectChatHost::handleUnarchiveThread(const ChatPacket& packet, const std::string& deviceID) {
  if (!hasText(packet.thread)) {
    ChatPacket refusal{.kind = "error", .request = packet.request};
    refusal.text = std::string(missingChatID);
    send(refusal, deviceID);
    return;
  }
  spawn(loop_, performUnarchiveThread(weak_from_this(), *packet.thread, packet, deviceID),
        "chat unarchive thread");
}

Task<void> ProjectChatHost::performUnarchiveThread(std::weak_ptr<ProjectChatHost> host,
                                                   std::string threadID, ChatPacket packet,
                                                   std::string deviceID) {
  const std::shared_ptr<ProjectChatHost> self = host.lock();
  if (!self) co_return;
  const std::shared_ptr<ProjectChatBroker> broker = self->broker_;
  Task<std::exception_ptr> answer = brokerFailure(broker->unarchiveThread(threadID));
  const std::exception_ptr failure = co_await std::move(answer);
  if (failure) {
    ChatPacket refusal{.kind = "error", .request = packet.request};
    refusal.text = std::string(unarchiveFailed) + describe(failure);
    refusal.thread = threadID;
    self->send(refusal, deviceID);
    co_return;
  }
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  self->rebuildCatalog(projects);
  co_await pollCatalog(host);
  ChatPacket unarchived{.kind = "threadUnarchived", .request = packet.request};
  unarchived.thread = threadID;
  self->send(unarchived, deviceID);
  ChatPacket changed{.kind = "catalogChanged"};
  changed.thread = threadID;
  self->sendToWorkspace(changed);
}

}  // namespace hx::chat
