#include "host/files/file_transfer_host_service.h"

#include <utility>

#include "common/files/handed_off_engine.h"
#include "common/files/install_files.h"
#include "common/relay/relay_session.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/log.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingSelected = "Select a file in the file manager first.";
constexpr const char* kAttachmentsFailed = "Couldn't fetch attachments.";

const Logger& hostFilesLog() {
  static const Logger logger("files.host");
  return logger;
}

void declinePull(FileTransferEngine& engine, const Uuid& id, const char* reason) {
  try {
    engine.send(FileChannelFrame::Control{
        FileChannelControl::Cancel{.id = id, .reason = std::string(reason)}});
  } catch (const std::exception&) {
    // The device's own time-out ends its pull.
  }
}

// A closed engine dropped from inside one of its own callbacks goes a moment
// later, once that callback has returned.
void releaseLater(EventLoop& loop, std::shared_ptr<FileTransferEngine> engine) {
  if (engine) loop.post([engine = std::move(engine)] {});
}

}  // namespace

FileTransferHostService::FileTransferHostService(EventLoop& loop, Parts parts)
    : loop_(loop),
      factory_(std::move(parts.factory)),
      pasteboard_(parts.pasteboard),
      folders_(std::move(parts.folders)) {}

FileTransferHostService::~FileTransferHostService() { stop(); }

std::shared_ptr<FileTransferEngine> FileTransferHostService::engine(
    const std::string& deviceID) const {
  const auto found = engines_.find(deviceID);
  return found == engines_.end() ? nullptr : found->second;
}

std::shared_ptr<RelaySession> FileTransferHostService::session(const std::string& deviceID) const {
  const auto found = sessions_.find(deviceID);
  return found == sessions_.end() ? nullptr : found->second;
}

// --- Signalling ----------------------------------------------------------------

void FileTransferHostService::attach(const std::string& deviceID,
                                     std::shared_ptr<RelaySession> session) {
  loop_.checkCurrent();
  const std::weak_ptr<RelaySession> weak = session;
  session->onData = lifetime_.guard([this, weak, deviceID](Bytes data) {
    const auto filed = sessions_.find(deviceID);
    if (filed == sessions_.end() || filed->second != weak.lock()) return;
    FileTransferSignal signal;
    try {
      signal = FileTransferSignal::fromText(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const std::exception&) {
      return;
    }
    handle(deviceID, signal, false);
  });
  sessions_[deviceID] = std::move(session);
}

void FileTransferHostService::receiveFallbackSignal(const std::string& text,
                                                    const std::string& deviceID) {
  loop_.checkCurrent();
  FileTransferSignal signal;
  try {
    signal = FileTransferSignal::fromText(text);
  } catch (const std::exception&) {
    return;
  }
  handle(deviceID, signal, true);
}

void FileTransferHostService::handle(const std::string& peer, const FileTransferSignal& signal,
                                     bool viaFallback) {
  if (signal.kind == FileTransferSignal::offer) {
    // An offer always starts over, even while the old engine transfers.
    if (auto old = engine(peer)) {
      engines_.erase(peer);
      old->close();
    }
    engines_[peer] = makeEngine(peer, signal.connectionID, viaFallback);
    restartIdle(peer);
  }
  // Kept alive through its own handling.
  if (const auto current = engine(peer)) current->handleSignal(signal);
}

void FileTransferHostService::sendSignal(const std::string& peer, const FileTransferSignal& signal,
                                         bool viaFallback) {
  std::string text;
  try {
    text = signal.text();
  } catch (const std::exception&) {
    return;
  }
  // The answer takes the offer's way: an offer that came over project chat
  // is answered there even while the relay session works.
  if (!viaFallback) {
    const auto filed = sessions_.find(peer);
    if (filed != sessions_.end()) {
      const auto session = filed->second;
      if (session->isReady() && session->transport().ready()) {
        session->send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return;
      }
    }
  }
  if (sendFallbackSignal) {
    sendFallbackSignal(peer, text);
  } else {
    hostFilesLog().debug("file signal for " + peer + " dropped: no way to the device");
  }
}

// --- Engines ---------------------------------------------------------------------

// What an engine's file thread does with a finished transfer: the move into
// the destination happens there; clipboard and chat work runs on the loop,
// and the file thread waits for it.
class FileTransferHostService::Installer {
 public:
  static FileTransferEngine::InstallInbound make(FileTransferHostService& host,
                                                 std::string peer,
                                                 std::shared_ptr<LoopHandoff> handoff) {
    return [alive = std::weak_ptr<char>(host.alive_), host = &host, peer = std::move(peer),
            downloads = host.folders_.downloads, destination = host.destination(),
            handoff = std::move(handoff)](const Uuid&, const std::vector<fs::path>& staged,
                                          const FileTransferPurposeWire& purpose) {
      if (alive.expired()) return std::vector<fs::path>{};
      fs::create_directories(downloads);
      std::vector<fs::path> installed = installFiles(staged, destination);
      if (std::holds_alternative<FileTransferPurposeWire::Downloads>(purpose.value)) {
        return installed;
      }
      std::function<std::vector<fs::path>()> finish = [alive, host, peer, installed, purpose] {
        // The service goes on the loop, so this check holds while it runs.
        if (!alive.expired()) host->finishInstall(peer, installed, purpose);
        return installed;
      };
      return handoff->run(std::move(finish), std::make_exception_ptr(ConnectionFault::unavailable(
                                                 "File transfer disconnected.")));
    };
  }
};

std::shared_ptr<FileTransferEngine> FileTransferHostService::makeEngine(const std::string& peer,
                                                                        const Uuid& connection,
                                                                        bool viaFallback) {
  const std::vector<RelayICE> ice = iceProvider_ ? iceProvider_() : std::vector<RelayICE>{};
  FileTransferEngine::Options options{.stagingRoot = stagingRoot()};
  try {
    ensurePrivateFolder(options.stagingRoot);
  } catch (const std::exception& e) {
    // The engine refuses each transfer it cannot stage; the offer still gets
    // its answer.
    hostFilesLog().error(e.what());
  }
  auto handoff = std::make_shared<LoopHandoff>(loop_);
  auto engine = makeHandedOffEngine(loop_, factory_, connection, false, ice, std::move(options),
                                    handoff);
  const std::weak_ptr<FileTransferEngine> weak = engine;
  engine->onSignal = lifetime_.guard([this, peer, viaFallback](const FileTransferSignal& signal) {
    sendSignal(peer, signal, viaFallback);
  });
  engine->onActivity = lifetime_.guard([this, peer] { restartIdle(peer); });
  engine->onDisconnected = lifetime_.guard([this, peer, weak] {
    const auto filed = engines_.find(peer);
    if (filed == engines_.end() || filed->second != weak.lock()) return;
    // Its idle timer runs out on its own.
    releaseLater(loop_, std::move(filed->second));
    engines_.erase(filed);
  });
  engine->onInstallInbound = Installer::make(*this, peer, std::move(handoff));
  engine->onPullSelection = lifetime_.guard([this, weak](const Uuid& id) {
    if (const auto strong = weak.lock()) servePullSelection(strong, id);
  });
  engine->onPullAttachment = lifetime_.guard(
      [this, weak, peer](const Uuid& id, const ChatAttachmentReference& reference) {
        if (const auto strong = weak.lock()) servePullAttachment(strong, peer, id, reference);
      });
  return engine;
}

void FileTransferHostService::finishInstall(const std::string& peer,
                                            const std::vector<fs::path>& installed,
                                            const FileTransferPurposeWire& purpose) {
  if (std::holds_alternative<FileTransferPurposeWire::Clipboard>(purpose.value)) {
    // X11 has no "this computer only" clipboard: the files go on the
    // desktop's CLIPBOARD, where they stay in this computer's hands.
    if (pasteboard_.writeFileURLs(installed)) {
      if (onClipboardFilesInstalled) onClipboardFilesInstalled(installed);
    } else {
      hostFilesLog().warning("received files from " + peer +
                             " were installed but the clipboard refused them");
    }
  } else if (const auto* chat = std::get_if<FileTransferPurposeWire::Chat>(&purpose.value)) {
    if (!onChatAttachment) return;
    ChatAttachment attachment{.peerID = peer,
                              .requestID = chat->requestID,
                              .roomID = chat->roomID,
                              .project = chat->project,
                              .thread = chat->thread,
                              .files = installed,
                              .caption = chat->caption};
    for (const auto& file : installed) attachment.names.push_back(file.filename().string());
    // A throw fails the device's transfer; the files stay installed.
    onChatAttachment(attachment);
  }
}

// --- Idle timers and lifecycle -----------------------------------------------------

void FileTransferHostService::restartIdle(const std::string& peer) {
  idleTasks_[peer] = loop_.runAfter(kIdleTimeout, lifetime_.guard([this, peer] {
    idleExpired(peer);
  }));
}

void FileTransferHostService::idleExpired(const std::string& peer) {
  const auto current = engine(peer);
  if (current && current->hasActiveTransfers()) {
    restartIdle(peer);
    return;
  }
  closeEngine(peer);
  idleTasks_.erase(peer);
}

void FileTransferHostService::closeEngine(const std::string& peer) {
  const auto filed = engines_.find(peer);
  if (filed == engines_.end()) return;
  const auto closing = std::move(filed->second);
  engines_.erase(filed);
  closing->close();
}

void FileTransferHostService::peerOffline(const std::string& deviceID) {
  loop_.checkCurrent();
  sessions_.erase(deviceID);
  const auto current = engine(deviceID);
  // A running transfer goes on over its open channel; the idle timer ends it.
  if (current && current->hasActiveTransfers()) return;
  idleTasks_.erase(deviceID);
  closeEngine(deviceID);
}

void FileTransferHostService::removePeer(const std::string& deviceID) {
  loop_.checkCurrent();
  if (const auto filed = sessions_.find(deviceID); filed != sessions_.end()) {
    const auto session = std::move(filed->second);
    sessions_.erase(filed);
    session->reset();
  }
  idleTasks_.erase(deviceID);
  closeEngine(deviceID);
}

void FileTransferHostService::stop() {
  idleTasks_.clear();
  for (auto& [peer, current] : std::exchange(engines_, {})) current->close();
  sessions_.clear();
}

// --- Pulls -----------------------------------------------------------------------

void FileTransferHostService::servePullSelection(const std::shared_ptr<FileTransferEngine>& engine,
                                                 const Uuid& id) {
  auto resolve = resolveRemoteSelection;
  Pasteboard* board = &pasteboard_;
  spawn(loop_, "serve a selection pull", [engine, resolve, board, id]() -> Task<void> {
    std::vector<fs::path> files;
    if (resolve) {
      Task<std::vector<fs::path>> resolving = resolve();
      files = co_await std::move(resolving);
    } else {
      Task<std::vector<fs::path>> reading = board->readFileURLs();
      files = co_await std::move(reading);
    }
    if (files.empty()) {
      declinePull(*engine, id, kNothingSelected);
      co_return;
    }
    FileTransferPurposeWire purpose;
    Task<std::vector<std::string>> sending = engine->sendFiles(std::move(files), id, purpose);
    co_await std::move(sending);
  });
}

void FileTransferHostService::servePullAttachment(const std::shared_ptr<FileTransferEngine>& engine,
                                                  const std::string& peer, const Uuid& id,
                                                  const ChatAttachmentReference& reference) {
  auto resolve = resolveChatAttachment;
  spawn(loop_, "serve an attachment pull", [engine, resolve, peer, id, reference]() -> Task<void> {
    std::vector<fs::path> files;
    try {
      if (resolve) files = resolve(peer, reference);
    } catch (const std::exception& e) {
      hostFilesLog().info("attachments for " + peer + " not served: " + e.what());
      files.clear();
    }
    if (files.empty()) {
      declinePull(*engine, id, kAttachmentsFailed);
      co_return;
    }
    bool failed = false;
    try {
      FileTransferPurposeWire purpose;
      Task<std::vector<std::string>> sending = engine->sendFiles(std::move(files), id, purpose);
      co_await std::move(sending);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) declinePull(*engine, id, kAttachmentsFailed);
  });
}

}  // namespace hx
