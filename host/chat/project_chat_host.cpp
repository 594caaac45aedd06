// The chat host's state and the life of its devices: pairing list, a device
// forgotten, offline or reconnecting, the relay going away, stop; the broker
// retains that follow the rooms; room look-ups.

#include "host/chat/project_chat_host.h"

#include <utility>

#include "common/terminal/remote_terminal.h"
#include "core/base/platform_file_error.h"
#include "host/chat/chat_attachment_access.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_cli_locator.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/folders.h"

namespace hx::chat {

std::shared_ptr<ProjectChatHost> ProjectChatHost::create(EventLoop& loop, Options options) {
  std::shared_ptr<ProjectChatHost> host(new ProjectChatHost(loop, std::move(options)));
  host->broker_->setEventHandler([weak = std::weak_ptr<ProjectChatHost>(host)](ProjectChatBroker::Event event) {
    if (auto self = weak.lock()) self->handleBrokerEvent(event);
  });
  if (host->voice_) host->voice_->bindHost(host);
  return host;
}

ProjectChatHost::ProjectChatHost(EventLoop& loop, Options options)
    : loop_(loop),
      factory_(std::move(options.factory)),
      shellHelper_(options.shellHelper.value_or(RemoteTerminal::helperURL())),
      codexHome_(options.codexHome.value_or(StudioCodexCatalog::defaultHome())),
      broker_(std::move(options.broker)),
      voice_(std::move(options.voice)),
      workspace_(std::move(options.workspace)),
      codexCLIPath_(std::move(options.codexCLIPath)),
      iceProvider_([] { return std::vector<RelayICE>{}; }) {
  if (!broker_) {
    broker_ = std::make_shared<HostCodexBrokerAdapter>(
        HostCodexBroker::create(loop_, HostCodexBroker::Options{.shellHelper = shellHelper_}));
  }
  // Without a workspace side of its own, the host serves the requests itself;
  // the pointer does not own (the host is not its own owner).
  if (!workspace_) workspace_ = std::shared_ptr<ChatWorkspaceRequests>(std::shared_ptr<ChatWorkspaceRequests>(), this);
  if (!codexCLIPath_) codexCLIPath_ = [] { return preferredCodexCLIPath(defaultCodexCLICandidates()); };
  attachments_ = options.attachments ? std::move(*options.attachments)
                                     : StudioChatAttachments::forFolders(Folders::forCurrentUser());
  home_ = options.home.value_or(CodexSharedServerPaths::userHomeFolder());
}

ProjectChatHost::~ProjectChatHost() {
  // Channels outlive nothing of ours: none may call back into a host that
  // is going.
  for (auto& [device, channel] : peerChannels_) {
    channel->onClosed = nullptr;
    channel->close(false, std::nullopt);
  }
  for (auto& [device, session] : sessions_) session->onData = nullptr;
  for (auto& [id, deadline] : deadlines_) deadline.cancel();
  // Their reads of Codex's state may still run on other threads: their
  // answers must find no task waiting.
  for (const auto* task : {&runningStateMonitor_, &runningCheckDebounce_, &catalogPollDebounce_}) {
    if (*task) (*task)->cancel();
  }
  for (auto& [device, queue] : outgoing_) {
    if (queue.drain) queue.drain->cancel();
  }
}

void ProjectChatHost::setIceProvider(IceProvider provider) {
  iceProvider_ = provider ? std::move(provider) : [] { return std::vector<RelayICE>{}; };
}

std::vector<RelayICE> ProjectChatHost::iceServers() const { return iceProvider_(); }

std::optional<std::string> ProjectChatHost::findCodexCLI() const { return codexCLIPath_(); }

void ProjectChatHost::bindFileTransfer(FileTransferHost& files) {
  files_ = &files;
  files.sendFallbackSignal = [weak = weak_from_this()](const std::string& deviceID, const std::string& signal) {
    if (auto self = weak.lock()) self->sendFileSignal(deviceID, signal);
  };
  files.onChatAttachment = [weak = weak_from_this()](const FileTransferHost::ChatAttachment& upload) {
    const auto self = weak.lock();
    if (!self) {
      throw PlatformFileError(PlatformFileError::Code::userCancelled,
                              "upload " + upload.requestID.toString() + ": the chat host is gone");
    }
    self->ingestChatAttachment(upload);
  };
  files.resolveChatAttachment = [weak = weak_from_this()](const std::string& deviceID,
                                                          const ChatAttachmentReference& reference) {
    // Checked against the host's rooms before the store is read; a host
    // that is gone refuses.
    const auto self = weak.lock();
    const StudioChatAttachments store = self ? self->attachments_ : StudioChatAttachments{};
    return resolveAttachmentFiles(weak, store, deviceID, reference);
  };
}

void ProjectChatHost::bindTransport(std::weak_ptr<RelayTransport> transport) {
  loop_.checkCurrent();
  transport_ = std::move(transport);
  reloadCatalogFromCodexState();
}

std::vector<ChatCall> ProjectChatHost::calls() const { return voice_ ? voice_->calls() : std::vector<ChatCall>{}; }

void ProjectChatHost::setPairedDevices(const std::vector<RelayDevice>& devices) {
  loop_.checkCurrent();
  const std::vector<RelayDevice> old = devices_;
  for (const RelayDevice& device : old) {
    const bool kept = std::ranges::any_of(devices, [&](const RelayDevice& d) { return d.id == device.id; });
    if (!kept) forgetDevice(device.id);
  }
  devices_ = devices;
}

void ProjectChatHost::forgetDevice(const std::string& deviceID) {
  loop_.checkCurrent();
  removeWorkspaceDevice(deviceID);
  // Unfiled before it closes: its "close" signal finds it no longer current
  // and is not forwarded.
  if (auto channel = takeChannel(deviceID)) channel->close(true, std::nullopt);
  if (auto it = sessions_.find(deviceID); it != sessions_.end()) {
    auto session = std::move(it->second);
    sessions_.erase(it);
    session->reset();
  }
  pendingDeliveries_.erase(deviceID);
  std::vector<ShellKey> keys;
  for (const auto& [key, shell] : shells_) {
    if (key.device == deviceID) keys.push_back(key);
  }
  for (const ShellKey& key : keys) {
    auto it = shells_.find(key);
    if (it == shells_.end()) continue;
    auto shell = std::move(it->second);
    shells_.erase(it);
    if (shell) shell->close();
  }
  for (const ChatCall& call : calls()) {
    if (call.phone == deviceID || call.origin == deviceID) endCall(call.id, "Pairing removed");
  }
  std::vector<Uuid> roomIDs;
  for (const auto& [id, room] : rooms_) {
    if (room.members.contains(deviceID)) roomIDs.push_back(id);
  }
  for (const Uuid& id : roomIDs) {
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) {
      if (auto it = rooms.find(id); it != rooms.end()) it->second.members.erase(deviceID);
    });
    const auto it = rooms_.find(id);
    if (it != rooms_.end() && it->second.members.empty()) {
      changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.erase(id); });
    }
  }
}

void ProjectChatHost::removeWorkspaceDevice(const std::string& deviceID) {
  workspaceDevices_.erase(deviceID);
  if (!workspaceDevices_.empty()) return;
  if (configMonitor_) configMonitor_->cancel();
  configMonitor_.reset();
  stopCodexStateMonitors();
  broker_->setCatalogMonitoring(false);
}

void ProjectChatHost::stopCodexStateMonitors() {
  for (auto* task : {&runningStateMonitor_, &runningCheckDebounce_, &catalogPollDebounce_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  lockDirWatch_.cancel();
  catalogDirWatch_.cancel();
  hasSeededCatalogSnapshot_ = false;
  knownCatalogThreads_.clear();
  knownProjectKeys_.clear();
}

void ProjectChatHost::handleDeviceDisconnect(const std::string& deviceID) {
  loop_.checkCurrent();
  removeWorkspaceDevice(deviceID);
  if (auto channel = takeChannel(deviceID)) channel->close(false, std::nullopt);
  sessions_.erase(deviceID);
  reconcileRetainedThreads();
  for (const ChatCall& call : calls()) {
    if (call.phone == deviceID && call.connected) startCallDeadline(call, deviceID);
  }
}

void ProjectChatHost::startCallDeadline(const ChatCall& call, const std::string& deviceID) {
  cancelDeadline(call.id);
  // Counted from the disconnect, not from when the task first runs.
  const MonotonicTime deadline = loop_.now() + std::chrono::round<MonotonicTime::duration>(callReconnectGrace);
  deadlines_[call.id] = spawn(
      loop_, "chat call deadline",
      [weak = weak_from_this(), loop = &loop_, deviceID, callID = call.id, deadline]() -> Task<void> {
        co_await expireDisconnectedCall(weak, *loop, deviceID, callID, deadline);
      });
}

Task<void> ProjectChatHost::expireDisconnectedCall(std::weak_ptr<ProjectChatHost> host, EventLoop& loop,
                                                   std::string deviceID, Uuid callID, MonotonicTime deadline) {
  // A cancelled sleep ends the task here (Cancelled is no failure).
  co_await sleepUntil(loop, deadline);
  auto self = host.lock();
  if (!self) co_return;
  self->deadlines_.erase(callID);
  if (auto channel = self->currentChannel(deviceID); channel && channel->isOpen()) co_return;
  self->endCall(callID, "Device disconnected");
}

void ProjectChatHost::cancelDeadline(const Uuid& callID) {
  if (auto it = deadlines_.find(callID); it != deadlines_.end()) {
    it->second.cancel();
    deadlines_.erase(it);
  }
}

void ProjectChatHost::endCall(const Uuid& callID, const std::string& reason) {
  cancelDeadline(callID);
  if (voice_) voice_->endCall(callID, reason);
}

std::optional<ChatCall> ProjectChatHost::activeCall(const Uuid& roomID) const {
  for (const ChatCall& call : calls()) {
    if (call.room == roomID) return call;
  }
  return std::nullopt;
}

void ProjectChatHost::closeAllSessions() { endAllSessions(false); }

void ProjectChatHost::endAllSessions(bool tellDevices) {
  loop_.checkCurrent();
  const std::set<std::string> workspace = workspaceDevices_;
  for (const std::string& device : workspace) removeWorkspaceDevice(device);
  if (configMonitor_) configMonitor_->cancel();
  configMonitor_.reset();
  // Calls end while the channels are still open, so their devices hear why.
  for (const ChatCall& call : calls()) endCall(call.id, "Computer disconnected");
  if (tellDevices) {
    // Closed while still current and filed with their sessions, so that the
    // "close" goes out; the rest of this teardown is their close handling.
    for (const auto& [device, channel] : peerChannels_) {
      channel->onClosed = nullptr;
      channel->close(true, std::nullopt);
    }
  }
  std::vector<std::shared_ptr<ChatPeerChannel>> channels;
  for (auto& [device, channel] : peerChannels_) channels.push_back(std::move(channel));
  peerChannels_.clear();
  for (auto& [device, queue] : outgoing_) {
    if (queue.drain) queue.drain->cancel();
  }
  outgoing_.clear();
  for (const auto& channel : channels) channel->close(false, std::nullopt);
  sessions_.clear();
  pendingDeliveries_.clear();
  reconcileRetainedThreads();
}

void ProjectChatHost::stop() {
  loop_.checkCurrent();
  // The relay is still there: the devices hear that the computer is going.
  endAllSessions(true);
  stopCodexStateMonitors();
  for (auto& [key, shell] : shells_) {
    if (shell) shell->close();
  }
  shells_.clear();
  for (auto& [id, deadline] : deadlines_) deadline.cancel();
  deadlines_.clear();
  broker_->stop();
  changeRooms([](std::map<Uuid, ActiveRoom>& rooms) { rooms.clear(); });
  retainedBrokerThreadCounts_.clear();
  processedRequests_.clear();
}

void ProjectChatHost::changeRooms(const std::function<void(std::map<Uuid, ActiveRoom>&)>& change) {
  change(rooms_);
  reconcileRetainedThreads();
}

void ProjectChatHost::reconcileRetainedThreads() {
  std::map<std::string, int> wanted;
  std::map<std::string, std::filesystem::path> folders;
  for (const auto& [id, room] : rooms_) {
    if (!room.hasThread()) continue;
    const bool connected = std::ranges::any_of(room.members, [&](const std::string& member) {
      const auto channel = currentChannel(member);
      return channel && channel->isOpen();
    });
    if (!connected) continue;
    ++wanted[*room.thread];
    if (!folders.contains(*room.thread)) {
      if (auto project = catalog_.find(room.project); project != catalog_.end()) {
        folders[*room.thread] = project->second.directory;
      }
    }
  }
  std::set<std::string> threads;
  for (const auto& [thread, count] : retainedBrokerThreadCounts_) threads.insert(thread);
  for (const auto& [thread, count] : wanted) threads.insert(thread);
  // The broker may call back into the host; work from copies.
  const std::map<std::string, int> had = retainedBrokerThreadCounts_;
  retainedBrokerThreadCounts_ = wanted;
  for (const std::string& thread : threads) {
    const auto haveIt = had.find(thread);
    const auto wantIt = wanted.find(thread);
    const int have = haveIt == had.end() ? 0 : haveIt->second;
    const int want = wantIt == wanted.end() ? 0 : wantIt->second;
    std::optional<std::filesystem::path> folder;
    if (auto f = folders.find(thread); f != folders.end()) folder = f->second;
    for (int i = have; i < want; ++i) broker_->retainThread(thread, folder);
    for (int i = want; i < have; ++i) broker_->releaseThread(thread);
  }
}

std::optional<ActiveRoom> ProjectChatHost::joinOrCreateRoom(const Uuid& roomID,
                                                           const std::optional<std::string>& project,
                                                           const std::optional<std::string>& thread,
                                                           const std::string& deviceID,
                                                           const std::optional<std::string>& name) {
  const bool threadGiven = thread && !thread->empty();
  if (auto it = rooms_.find(roomID); it != rooms_.end()) {
    ActiveRoom room = it->second;
    const bool projectMatches = !project || *project == room.project;
    // A room whose thread is empty text is not bound yet either.
    const bool threadMatches = !threadGiven || !room.hasThread() || *thread == *room.thread;
    if (!projectMatches || !threadMatches) return std::nullopt;
    room.members.insert(deviceID);
    if (threadGiven && !room.hasThread()) room.thread = *thread;
    if (name && !name->empty()) room.name = *name;
    changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = room; });
    return room;
  }
  if (!project) return std::nullopt;
  const auto entry = catalog_.find(*project);
  if (entry == catalog_.end()) return std::nullopt;
  ActiveRoom room{
      .id = roomID,
      .project = *project,
      .name = name && !name->empty() ? *name : entry->second.name,
      .members = {deviceID},
      .thread = threadGiven ? thread : std::nullopt,
  };
  changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = room; });
  return room;
}

}  // namespace hx::chat
