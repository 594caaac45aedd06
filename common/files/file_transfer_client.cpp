#include "common/files/file_transfer_client.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/files/handed_off_engine.h"
#include "common/files/install_files.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/log.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

const Logger& clientFilesLog() {
  static const Logger logger("files.client");
  return logger;
}

ConnectionFault unavailable(std::string text) {
  return ConnectionFault::unavailable(std::move(text));
}

std::chrono::nanoseconds nanos(Seconds seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
}

// The visible entries of `folder`, newest first; empty when it cannot be
// listed (before the first file arrived, say).
std::vector<fs::path> listNewestFirst(const fs::path& folder) {
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.filename().string().starts_with(".")) continue;
    std::error_code timeError;
    const auto modified = it->last_write_time(timeError);
    entries.push_back({path, timeError ? std::nullopt : std::optional(modified)});
  }
  if (ec) return {};
  // Without a date an entry counts as the oldest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!b.modified) return a.modified.has_value();
    return a.modified && *a.modified > *b.modified;
  });
  std::vector<fs::path> paths;
  for (auto& entry : entries) paths.push_back(std::move(entry.path));
  return paths;
}

}  // namespace

// One connection attempt, shared by every caller that connects while it runs.
struct FileTransferClient::Attempt {
  using Outcome = std::variant<std::shared_ptr<FileTransferEngine>, std::exception_ptr>;

  TaskHandle task;
  std::optional<Outcome> outcome;
  std::vector<Completion<std::shared_ptr<FileTransferEngine>>> waiting;

  Completion<std::shared_ptr<FileTransferEngine>> join() {
    Completion<std::shared_ptr<FileTransferEngine>> joined;
    if (outcome) {
      deliver(joined);
    } else {
      waiting.push_back(joined);
    }
    return joined;
  }
  void settle(Outcome result) {
    if (outcome) return;
    outcome = std::move(result);
    for (auto& joined : std::exchange(waiting, {})) deliver(joined);
  }
  void deliver(Completion<std::shared_ptr<FileTransferEngine>>& joined) const {
    if (const auto* engine = std::get_if<0>(&*outcome)) {
      joined.resolve(*engine);
    } else {
      joined.fail(std::get<1>(*outcome));
    }
  }
};

FileTransferClient::FileTransferClient(EventLoop& loop, Parts parts)
    : loop_(loop),
      factory_(std::move(parts.factory)),
      pasteboard_(parts.pasteboard),
      folders_(std::move(parts.folders)),
      environment_(std::move(parts.environment)),
      receivedRoot_(parts.receivedRoot.value_or(folders_.documents / kFolderName)),
      signalWaiters_(loop) {
  reloadReceivedFiles();
}

FileTransferClient::~FileTransferClient() { disconnect(); }

void FileTransferClient::changed() const {
  if (onChange) onChange();
}

int FileTransferClient::activeTransferCount() const {
  return static_cast<int>(std::ranges::count_if(
      transfers_, [](const FileTransferRecord& record) { return record.isActive(); }));
}

// --- Connecting --------------------------------------------------------------------

Task<std::shared_ptr<FileTransferEngine>> FileTransferClient::connect(RelayCredentials credentials) {
  const std::weak_ptr<char> alive = alive_;
  const std::string hostID = credentials.device.hostID;
  if (activeHostID_ != hostID) {
    disconnect();
    activeHostID_ = hostID;
  }
  if (engine_ && engine_->isOpen()) co_return engine_;

  std::shared_ptr<Attempt> attempt = connecting_;
  const bool mine = !attempt;
  if (mine) {
    attempt = std::make_shared<Attempt>();
    connecting_ = attempt;
    attempt->task = spawn(loop_, "file transfer connection",
                          [this, alive, attempt, credentials]() -> Task<void> {
                            if (alive.expired()) {
                              attempt->settle(std::make_exception_ptr(Cancelled()));
                              co_return;
                            }
                            std::shared_ptr<FileTransferEngine> engine;
                            std::exception_ptr failure;
                            try {
                              Task<std::shared_ptr<FileTransferEngine>> establishing =
                                  establish(credentials);
                              engine = co_await std::move(establishing);
                            } catch (...) {
                              failure = std::current_exception();
                            }
                            if (failure) {
                              attempt->settle(failure);
                            } else {
                              attempt->settle(engine);
                            }
                          });
  }

  Completion<std::shared_ptr<FileTransferEngine>> joined = attempt->join();
  std::shared_ptr<FileTransferEngine> engine;
  std::exception_ptr failure;
  try {
    engine = co_await joined;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) throw Cancelled();
  if (mine && connecting_ == attempt) connecting_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return engine;
}

Task<std::shared_ptr<FileTransferEngine>> FileTransferClient::establish(
    RelayCredentials credentials) {
  const CancelToken token = co_await currentCancelToken();
  token.throwIfCancelled();
  const std::weak_ptr<char> alive = alive_;
  if (engine_) std::exchange(engine_, nullptr)->close();

  Task<void> signalling = ensureSignalling(credentials);
  co_await std::move(signalling);
  if (alive.expired()) throw Cancelled();
  token.throwIfCancelled();

  std::vector<RelayICE> ice;
  if (usingChatFallback_) {
    if (fallbackICEProvider) {
      ice = fallbackICEProvider();
    } else if (transport_) {
      ice = transport_->rawICE();
    }
  } else if (transport_) {
    ice = transport_->ice();
  } else if (fallbackICEProvider) {
    ice = fallbackICEProvider();
  }
  const std::shared_ptr<FileTransferEngine> engine = makeEngine(std::move(ice));
  engine_ = engine;
  engine->startOffer();
  Task<void> opening = engine->waitUntilOpen(Seconds(20));
  co_await std::move(opening);
  if (alive.expired()) throw Cancelled();
  co_return engine;
}

Task<void> FileTransferClient::ensureSignalling(RelayCredentials credentials) {
  if (usingChatFallback_) co_return;
  if (session_ && session_->isReady() && transport_ && transport_->ready()) co_return;
  if (!credentials.hostPublicKey) throw ConnectionFault::untrustedDevice();
  if (session_) session_->reset();
  if (transport_) transport_->stop();

  const std::string hostID = credentials.device.hostID;
  const Bytes hostKey = *credentials.hostPublicKey;
  const std::optional<std::string> pairingToken = credentials.pairingSecret;
  auto transport =
      std::make_shared<RelayTransport>(loop_, std::move(credentials), "files", environment_);
  auto session = std::make_shared<RelaySession>(transport, hostID, "desktop", hostKey, pairingToken);
  transport_ = transport;
  session_ = session;

  const std::weak_ptr<RelaySession> weak = session;
  // The session applies its own limit to handshakes.
  transport->onReady = [weak] {
    if (const auto current = weak.lock()) current->begin(false);
  };
  transport->onMessage = lifetime_.guard([this, weak](const RelayMessage& message) {
    const auto current = weak.lock();
    if (!current || current != session_) return;
    if (message.type == "offline" || message.type == "filePeerOffline") {
      current->reset();
      signalWaiters_.failAll(unavailable("Computer offline."));
      return;
    }
    current->receive(message);
  });
  const auto failWaiters = lifetime_.guard([this, weak](const std::string& text) {
    if (weak.lock() == session_ && session_) signalWaiters_.failAll(unavailable(text));
  });
  transport->onPermanentError = failWaiters;
  session->onError = failWaiters;
  session->onReady = lifetime_.guard([this, weak] {
    if (weak.lock() == session_ && session_) signalWaiters_.resumeAll();
  });
  session->onData = lifetime_.guard([this, weak](Bytes data) {
    if (weak.lock() != session_ || !session_) return;
    FileTransferSignal signal;
    try {
      signal = FileTransferSignal::fromText(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const std::exception&) {
      return;
    }
    if (const auto current = engine_) current->handleSignal(signal);
  });
  transport->start();

  const std::weak_ptr<char> alive = alive_;
  std::exception_ptr failure;
  try {
    Task<void> waiting = signalWaiters_.wait(kSignalWait, "Couldn't connect. Check the computer.");
    co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (alive.expired()) throw Cancelled();
  const CancelToken token = co_await currentCancelToken();
  token.throwIfCancelled();
  if (session_ == session && fallbackSendSignal) {
    clientFilesLog().info("the relay session did not come up; signalling over project chat");
    usingChatFallback_ = true;
    transport_->stop();
    transport_.reset();
    session_.reset();
    co_return;
  }
  std::rethrow_exception(failure);
}

std::shared_ptr<FileTransferEngine> FileTransferClient::makeEngine(std::vector<RelayICE> ice) {
  FileTransferEngine::Options options{.stagingRoot = folders_.runtime / kStagingFolderName};
  try {
    ensurePrivateFolder(options.stagingRoot);
  } catch (const std::exception& e) {
    // Each transfer that cannot be staged is refused by the engine.
    clientFilesLog().error(e.what());
  }
  auto handoff = std::make_shared<LoopHandoff>(loop_);
  auto engine = makeHandedOffEngine(loop_, factory_, Uuid::random(), true, ice, std::move(options),
                                    handoff);
  const std::weak_ptr<FileTransferEngine> weak = engine;
  engine->onSignal = lifetime_.guard([this](const FileTransferSignal& signal) { sendSignal(signal); });
  engine->onActivity = lifetime_.guard([this] { restartIdle(); });
  engine->onDisconnected = lifetime_.guard([this, weak] {
    if (!engine_ || engine_ != weak.lock()) return;
    // Dropped once the engine's own callback has returned.
    loop_.post([closed = std::exchange(engine_, nullptr)] {});
  });
  engine->onRecord = lifetime_.guard([this](const FileTransferRecord& record) { upsert(record); });
  // On the engine's file thread: the move into receivedRoot and the new
  // listing happen there; the rest on the loop, which it waits for.
  engine->onInstallInbound = [this, alive = std::weak_ptr<char>(alive_), root = receivedRoot_,
                              handoff](const Uuid&, const std::vector<fs::path>& staged,
                                       const FileTransferPurposeWire& purpose) {
    if (alive.expired()) return std::vector<fs::path>{};
    std::vector<fs::path> installed = installFiles(staged, root);
    std::vector<fs::path> listing = listNewestFirst(root);
    const bool toClipboard =
        std::holds_alternative<FileTransferPurposeWire::Clipboard>(purpose.value);
    std::function<std::vector<fs::path>()> finish = [this, alive, installed, listing,
                                                     toClipboard]() mutable {
      // The client goes on the loop, so this check holds while it runs.
      if (alive.expired()) return installed;
      publishReceived(std::move(listing));
      if (toClipboard && !pasteboard_.writeFileURLs(installed)) {
        clientFilesLog().warning("received files were installed but the clipboard refused them");
      }
      if (onReceivedFiles) onReceivedFiles(installed);
      return installed;
    };
    return handoff->run(std::move(finish), std::make_exception_ptr(unavailable(
                                               "File transfer disconnected.")));
  };
  return engine;
}

// --- Signalling ----------------------------------------------------------------------

void FileTransferClient::sendSignal(const FileTransferSignal& signal) {
  std::string text;
  try {
    text = signal.text();
  } catch (const std::exception&) {
    return;
  }
  if (usingChatFallback_) {
    if (fallbackSendSignal) fallbackSendSignal(text);
    return;
  }
  if (session_ && session_->isReady() && transport_ && transport_->ready()) {
    const auto session = session_;
    session->send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return;
  }
  // Once a signal had to take project chat, the rest of this connection's
  // signals follow it there.
  if (fallbackSendSignal && fallbackSendSignal(text)) usingChatFallback_ = true;
}

void FileTransferClient::receiveFallbackSignal(const std::string& text) {
  loop_.checkCurrent();
  FileTransferSignal signal;
  try {
    signal = FileTransferSignal::fromText(text);
  } catch (const std::exception&) {
    return;
  }
  if (const auto current = engine_) current->handleSignal(signal);
}

// --- Sending and pulling ----------------------------------------------------------------

Task<std::vector<std::string>> FileTransferClient::send(std::vector<fs::path> files,
                                                       FileTransferPurposeWire purpose,
                                                       RelayCredentials credentials) {
  loop_.checkCurrent();
  const std::weak_ptr<char> alive = alive_;
  Task<std::shared_ptr<FileTransferEngine>> connecting = connect(std::move(credentials));
  const std::shared_ptr<FileTransferEngine> engine = co_await std::move(connecting);
  restartIdle();
  Task<std::vector<std::string>> sending =
      engine->sendFiles(std::move(files), Uuid::random(), std::move(purpose));
  std::vector<std::string> saved = co_await std::move(sending);
  if (alive.expired()) throw Cancelled();
  restartIdle();
  co_return saved;
}

Task<std::vector<fs::path>> FileTransferClient::pull(std::optional<ChatAttachmentReference> reference,
                                                     RelayCredentials credentials) {
  loop_.checkCurrent();
  const std::weak_ptr<char> alive = alive_;
  Task<std::shared_ptr<FileTransferEngine>> connecting = connect(std::move(credentials));
  const std::shared_ptr<FileTransferEngine> engine = co_await std::move(connecting);
  restartIdle();
  const Uuid id = Uuid::random();
  FileTransferRecord placeholder{
      .id = id,
      .direction = FileTransferRecord::Direction::download,
      .names = {reference ? "Fetching attachment…" : "Reading selected file…"},
      .phase = FileTransferRecord::Connecting{},
      .updatedAt = loop_.wallNow()};
  upsert(std::move(placeholder));
  engine->requestPull(id, reference);

  // The host answers under the same id; its records replace the
  // placeholder. Only silence times out: every new byte moves the deadline.
  MonotonicTime deadline = loop_.now() + nanos(kPullSilence);
  std::int64_t lastBytes = 0;
  while (loop_.now() < deadline) {
    const auto found = std::ranges::find(transfers_, id, &FileTransferRecord::id);
    if (found != transfers_.end()) {
      if (const auto* done = std::get_if<FileTransferRecord::Completed>(&found->phase)) {
        std::vector<fs::path> files = done->files;
        restartIdle();
        co_return files;
      }
      if (const auto* failed = std::get_if<FileTransferRecord::Failed>(&found->phase)) {
        throw unavailable(failed->reason);
      }
      if (found->bytes > lastBytes) {
        deadline = loop_.now() + nanos(kPullSilence);
        lastBytes = found->bytes;
      }
    }
    co_await sleepFor(loop_, kPullPoll);
    if (alive.expired()) throw Cancelled();
  }
  throw unavailable("Fetch timed out.");
}

void FileTransferClient::cancel(const Uuid& id) {
  loop_.checkCurrent();
  if (const auto current = engine_) current->cancelTransfer(id);
  const auto found = std::ranges::find(transfers_, id, &FileTransferRecord::id);
  if (found == transfers_.end()) return;
  found->phase = FileTransferRecord::Failed{"Canceled"};
  changed();
}

// --- Records, received files, idle ----------------------------------------------------------

void FileTransferClient::upsert(FileTransferRecord record) {
  const auto found = std::ranges::find(transfers_, record.id, &FileTransferRecord::id);
  if (found != transfers_.end()) {
    *found = std::move(record);
  } else {
    transfers_.insert(transfers_.begin(), std::move(record));
    if (transfers_.size() > kMaxRecords) transfers_.resize(kMaxRecords);
  }
  changed();
}

void FileTransferClient::publishReceived(std::vector<fs::path> files) {
  receivedFiles_ = std::move(files);
  changed();
}

void FileTransferClient::reloadReceivedFiles() { publishReceived(listNewestFirst(receivedRoot_)); }

void FileTransferClient::deleteReceivedFile(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  reloadReceivedFiles();
}

void FileTransferClient::restartIdle() {
  idleTask_ = loop_.runAfter(kIdleTimeout, lifetime_.guard([this] {
    if (engine_ && engine_->hasActiveTransfers()) {
      restartIdle();
    } else {
      disconnect();
    }
  }));
}

void FileTransferClient::disconnect() {
  if (const auto attempt = std::exchange(connecting_, nullptr)) {
    attempt->task.cancel();
    // Its callers learn why; the attempt itself ends cancelled.
    attempt->settle(std::make_exception_ptr(unavailable("Disconnected")));
  }
  idleTask_.cancel();
  if (const auto engine = std::exchange(engine_, nullptr)) engine->close();
  if (const auto session = std::exchange(session_, nullptr)) session->reset();
  if (const auto transport = std::exchange(transport_, nullptr)) transport->stop();
  usingChatFallback_ = false;
  activeHostID_.reset();
  signalWaiters_.failAll(unavailable("Disconnected"));
}

}  // namespace hx
