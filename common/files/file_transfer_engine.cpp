#include "common/files/file_transfer_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/webrtc/remote_candidates.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/base/posix_file.h"
#include "core/media/desktop_udp_policy.h"
#include "core/protocol/clipboard_file_sink.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/cancel.h"

namespace hx {

namespace {

using webrtc::DataChannelState;

constexpr std::size_t kMaxFiles = 64;
constexpr std::size_t kMaxSdpBytes = 64000;
constexpr std::size_t kMaxCandidateBytes = 8192;
constexpr std::size_t kMaxPendingCandidates = 128;
constexpr std::int64_t kProgressBytes = 131072;
constexpr Seconds kBufferPause{0.008};
constexpr Seconds kReceiptWait{60};
// Files are read a confirmation window at a time, one window ahead of what
// is being sent, so the disk and the channel work at once.
constexpr std::size_t kReadBytes = static_cast<std::size_t>(FileChannelWire::checkpointBytes);

ConnectionFault fault(std::string text) { return ConnectionFault::unavailable(std::move(text)); }

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const Cancelled&) {
    return "Canceled";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Couldn't save file.";
  }
}

// Up to kReadBytes of the file, fewer only at its end.
Bytes readWindow(int fd) {
  Bytes bytes(kReadBytes);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("cannot read file",
                                              std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Runs `fn` on `loop` unless the engine that asked is gone by then.
void postIf(EventLoop& loop, std::weak_ptr<bool> alive, std::function<void()> fn) {
  loop.post([alive = std::move(alive), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

}  // namespace

// The staging sink of one incoming transfer; touched on the file thread only.
struct SinkSlot {
  std::unique_ptr<ClipboardFileSink> sink;
  bool failed = false;
};

struct FileTransferEngine::Inbound {
  std::shared_ptr<SinkSlot> slot = std::make_shared<SinkSlot>();
  std::vector<std::string> names;
  std::int64_t total = 0;
  std::int64_t received = 0;
  std::int64_t expectedSerial = 1;
  FileTransferPurposeWire purpose;
  // Its outcome was reported (or it was dropped); later news of it is stale.
  bool ended = false;
};

FileTransferEngine::FileTransferEngine(EventLoop& loop,
                                       std::shared_ptr<webrtc::PeerConnectionFactory> factory,
                                       Uuid connectionID, bool isInitiator,
                                       std::span<const RelayICE> iceServers, Options options)
    : loop_(loop),
      connectionID_(connectionID),
      isInitiator_(isInitiator),
      options_(std::move(options)),
      openWaiters_(loop),
      receiptWaiters_(loop),
      bufferWaiters_(loop) {
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, iceServers, true);
  if (factory) peer_ = factory->createPeerConnection(configuration);
  if (!peer_) return;
  std::weak_ptr<bool> alive = alive_;
  peer_->setCallbacks({
      .onConnectionChange =
          [this, alive](webrtc::PeerConnectionState state) {
            postIf(loop_, alive, [this, state] {
              if (closed_) return;
              if (state == webrtc::PeerConnectionState::failed ||
                  state == webrtc::PeerConnectionState::closed) {
                lost();
              }
            });
          },
      .onIceCandidate =
          [this](const webrtc::IceCandidate& candidate) {
            if (closed_ || !DesktopUDPPolicy::allowsCandidate(candidate.sdp)) return;
            FileTransferSignal signal{
                .connectionID = connectionID_,
                .kind = std::string(FileTransferSignal::candidate),
                .candidateSDP = DesktopUDPPolicy::prioritizingTailscaleCandidate(candidate.sdp),
                .candidateMid = candidate.mid,
                .candidateIndex = candidate.mlineIndex};
            if (onSignal) onSignal(signal);
          },
      .onDataChannel =
          [this, alive](std::shared_ptr<webrtc::DataChannel> channel) {
            if (channel->label() != FileChannelWire::label) return;
            adoptChannel(channel);
            postIf(loop_, alive, [this, channel] {
              if (closed_) return;
              channel_ = channel;
              channelDidOpen();
            });
          },
  });
  if (isInitiator_) {
    channel_ = peer_->createDataChannel(std::string(FileChannelWire::label), {.ordered = true});
    if (channel_) adoptChannel(channel_);
  }
}

FileTransferEngine::~FileTransferEngine() {
  close();
  alive_.reset();
}

bool FileTransferEngine::isOpen() const {
  return !closed_ && channel_ && channel_->state() == DataChannelState::open;
}

std::optional<FileTransferEngine::Receipt> FileTransferEngine::receipt(const Uuid& id) const {
  const auto it = receipts_.find(id);
  if (it == receipts_.end()) return std::nullopt;
  return it->second;
}

// ---- Connection ----

void FileTransferEngine::adoptChannel(std::shared_ptr<webrtc::DataChannel> channel) {
  std::weak_ptr<bool> alive = alive_;
  channel->setCallbacks({
      .onStateChange =
          [this, alive](DataChannelState state) {
            postIf(loop_, alive, [this, state] {
              if (closed_) return;
              if (state == DataChannelState::closed) lost();
              if (state == DataChannelState::open) channelDidOpen();
            });
          },
      .onBufferedAmountChange = [this] { bufferWaiters_.resumeAll(); },
      .onMessage = [this](ByteView data, bool) { receive(data); },
  });
}

void FileTransferEngine::lost() {
  close();
  if (onDisconnected) onDisconnected();
}

void FileTransferEngine::channelDidOpen() {
  if (isOpen()) openWaiters_.resumeAll();
}

void FileTransferEngine::startOffer() {
  if (!isInitiator_ || !peer_ || closed_) return;
  peer_->createOffer({}, [this](webrtc::DescriptionResult result) {
    if (closed_ || !peer_) return;
    if (!result.description || result.error) {
      failOpenWaiters(std::make_exception_ptr(fault("Couldn't connect for files.")));
      return;
    }
    const std::string sdp = result.description->sdp;
    peer_->setLocalDescription(*result.description, [this, sdp](std::optional<std::string> error) {
      if (closed_) return;
      if (error) {
        failOpenWaiters(std::make_exception_ptr(fault("Couldn't set up file transfer.")));
        return;
      }
      if (onSignal) {
        onSignal({.connectionID = connectionID_,
                  .kind = std::string(FileTransferSignal::offer),
                  .sdp = sdp});
      }
    });
  });
}

void FileTransferEngine::handleSignal(const FileTransferSignal& signal) {
  if (closed_ || signal.connectionID != connectionID_ || !peer_) return;
  activity();
  const bool usableSdp = signal.sdp && signal.sdp->size() < kMaxSdpBytes;
  if (signal.kind == FileTransferSignal::offer) {
    if (isInitiator_ || !usableSdp) return;
    peer_->setRemoteDescription(
        {webrtc::SdpType::offer, DesktopUDPPolicy::filteringSDP(*signal.sdp)},
        [this](std::optional<std::string> error) {
          if (closed_ || error || !peer_) return;
          flushPendingCandidates();
          peer_->createAnswer([this](webrtc::DescriptionResult result) {
            if (closed_ || result.error || !result.description || !peer_) return;
            const std::string sdp = result.description->sdp;
            peer_->setLocalDescription(*result.description,
                                       [this, sdp](std::optional<std::string> error) {
                                         if (closed_ || error || !onSignal) return;
                                         onSignal({.connectionID = connectionID_,
                                                   .kind = std::string(FileTransferSignal::answer),
                                                   .sdp = sdp});
                                       });
          });
        });
  } else if (signal.kind == FileTransferSignal::answer) {
    if (!isInitiator_ || !usableSdp) return;
    peer_->setRemoteDescription(
        {webrtc::SdpType::answer, DesktopUDPPolicy::filteringSDP(*signal.sdp)},
        [this](std::optional<std::string> error) {
          if (closed_) return;
          if (error) {
            failOpenWaiters(std::make_exception_ptr(fault("File transfer was declined.")));
            return;
          }
          flushPendingCandidates();
        });
  } else if (signal.kind == FileTransferSignal::candidate) {
    applyRemoteCandidate(signal);
  } else if (signal.kind == FileTransferSignal::close) {
    close();
  }
}

void FileTransferEngine::applyRemoteCandidate(const FileTransferSignal& signal) {
  applyOrQueueRemoteCandidate(*peer_, pendingCandidates_,
                              {.textBytes = kMaxCandidateBytes,
                               .text = RemoteCandidateLimits::Text::shorterThan,
                               .pending = kMaxPendingCandidates},
                              signal.candidateSDP, signal.candidateMid, signal.candidateIndex);
}

void FileTransferEngine::flushPendingCandidates() {
  auto pending = std::exchange(pendingCandidates_, {});
  for (const auto& candidate : pending) {
    peer_->addIceCandidate(candidate, [](std::optional<std::string>) {});
  }
}

Task<void> FileTransferEngine::waitUntilOpen(Seconds timeout) {
  if (!closed_ && isOpen()) co_return;
  if (closed_) throw fault("File transfer closed.");
  std::string message = "File transfer timed out.";
  co_await openWaiters_.wait(timeout, std::move(message));
}

void FileTransferEngine::failOpenWaiters(std::exception_ptr error) {
  openWaiters_.failAll(std::move(error));
}

void FileTransferEngine::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, context] : std::exchange(inbound_, {})) dropInbound(context);
  if (channel_) {
    channel_->setCallbacks({});
    channel_->close();
    channel_.reset();
  }
  if (peer_) {
    peer_->setCallbacks({});
    peer_->close();
    peer_.reset();
  }
  failOpenWaiters(std::make_exception_ptr(fault("File transfer disconnected.")));
  // Running sends look again and end.
  receiptWaiters_.resumeAll();
  bufferWaiters_.resumeAll();
}

// ---- Sending ----

void FileTransferEngine::sendBytes(const Bytes& bytes) {
  if (!isOpen()) throw fault("File transfer not ready.");
  if (!channel_->send(bytes, true)) throw fault("Busy. Try again.");
}

void FileTransferEngine::send(const FileChannelFrame& frame) {
  if (!isOpen()) throw fault("File transfer not ready.");
  sendBytes(FileChannelWire::encode(frame));
}

void FileTransferEngine::trySend(const FileChannelFrame& frame) {
  try {
    send(frame);
  } catch (const std::exception&) {
    // The peer learns nothing more; its own time-outs end its side.
  }
}

void FileTransferEngine::sendReceipt(const Uuid& id, std::int64_t serial, bool ok,
                                     std::optional<std::vector<std::string>> savedPaths,
                                     std::optional<std::string> error) {
  trySend(FileChannelFrame::Control{FileChannelControl::Receipt{.id = id,
                                                                .serial = serial,
                                                                .ok = ok,
                                                                .savedPaths = std::move(savedPaths),
                                                                .error = std::move(error)}});
}

void FileTransferEngine::sendCancel(const Uuid& id, std::optional<std::string> reason) {
  trySend(
      FileChannelFrame::Control{FileChannelControl::Cancel{.id = id, .reason = std::move(reason)}});
}

void FileTransferEngine::requestPull(const Uuid& id,
                                     const std::optional<ChatAttachmentReference>& reference) {
  activity();
  if (reference) {
    send(FileChannelFrame::Control{
        FileChannelControl::PullChatAttachment{.id = id, .reference = *reference}});
  } else {
    send(FileChannelFrame::Control{FileChannelControl::PullSelection{.id = id}});
  }
}

void FileTransferEngine::cancelTransfer(const Uuid& id) {
  cancelledTransfers_.insert(id);
  receiptWaiters_.resumeAll();
  bufferWaiters_.resumeAll();
  if (auto it = inbound_.find(id); it != inbound_.end()) {
    auto context = it->second;
    inbound_.erase(it);
    dropInbound(context);
    sendReceipt(id, 0, false, std::nullopt, "Canceled");
  } else {
    sendCancel(id, "Canceled");
  }
}

struct FileTransferEngine::OutboundFile {
  std::filesystem::path url;
  std::string name;
  std::int64_t size = 0;
};

Task<std::vector<std::string>> FileTransferEngine::sendFiles(
    std::vector<std::filesystem::path> files, Uuid id, FileTransferPurposeWire purpose) {
  if (files.empty()) co_return std::vector<std::string>{};
  if (files.size() > kMaxFiles) throw fault("Up to 64 files at a time.");
  co_await waitUntilOpen(Seconds(20));

  // Closures and completions are named locals: GCC 12 destroys a temporary
  // that lives across a co_await twice.
  auto check = [files] {
    std::vector<OutboundFile> checked;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto status = std::filesystem::symlink_status(files[i]);
      if (std::filesystem::is_symlink(status) || !std::filesystem::is_regular_file(status)) {
        throw fault("Choose files, not folders.");
      }
      const std::string last = files[i].filename().string();
      checked.push_back(
          {files[i], ClipboardFileSink::validName(last) ? last : "file-" + std::to_string(i + 1),
           static_cast<std::int64_t>(std::filesystem::file_size(files[i]))});
    }
    return checked;
  };
  Completion<std::vector<OutboundFile>> checking = worker_.run(std::move(check));
  const std::vector<OutboundFile> entries = co_await checking;
  std::vector<std::string> names;
  std::int64_t total = 0;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    total += entry.size;
  }

  ++activeOutboundCount_;
  cancelledTransfers_.erase(id);
  receipts_.erase(id);
  std::int64_t serial = 0;
  std::int64_t sent = 0;
  std::int64_t lastReported = 0;
  auto record = [&](std::int64_t bytes, FileTransferRecord::Phase phase,
                    std::vector<std::string> saved = {}) {
    emit({.id = id,
          .direction = FileTransferRecord::Direction::upload,
          .names = names,
          .bytes = bytes,
          .total = total,
          .phase = std::move(phase),
          .remoteSavedPaths = std::move(saved)});
  };
  auto ended = [&] {
    activeOutboundCount_ = std::max(0, activeOutboundCount_ - 1);
    receipts_.erase(id);
  };
  record(0, FileTransferRecord::Transferring{});

  std::exception_ptr failure;
  try {
    send(FileChannelFrame::Control{FileChannelControl::Start{
        .id = id, .names = names, .total = total, .purpose = std::move(purpose)}});
    for (const auto& entry : entries) {
      if (stopped(id)) throw Cancelled();
      auto open = [url = entry.url] {
        UniqueFd opened(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!opened) throw FileError("cannot open", url, errno);
        return std::make_shared<UniqueFd>(std::move(opened));
      };
      Completion<std::shared_ptr<UniqueFd>> opening = worker_.run(std::move(open));
      const std::shared_ptr<UniqueFd> fd = co_await opening;
      send(FileChannelFrame::Control{FileChannelControl::File{
          .id = id, .name = entry.name, .size = static_cast<std::uint64_t>(entry.size)}});
      std::int64_t fileSent = 0;
      std::int64_t sinceCheckpoint = 0;
      auto readAhead = [this, fd] { return worker_.run([fd] { return readWindow(fd->get()); }); };
      Completion<Bytes> next = readAhead();
      for (;;) {
        const Bytes window = co_await next;
        if (window.empty()) {
          if (fileSent != entry.size) throw fault("Couldn't read file. Try again.");
          co_await sendCheckpoint(false, serial, id);
          break;
        }
        next = readAhead();
        for (std::size_t at = 0; at < window.size(); at += FileChannelWire::chunkSize) {
          const std::size_t length = std::min(FileChannelWire::chunkSize, window.size() - at);
          if (stopped(id)) throw Cancelled();
          if (entry.size - fileSent < static_cast<std::int64_t>(length)) {
            throw fault("File changed. Try again.");
          }
          co_await waitForBuffer(id);
          sendBytes(FileChannelWire::encodeChunk(id, ByteView(window.data() + at, length)));
          fileSent += static_cast<std::int64_t>(length);
          sinceCheckpoint += static_cast<std::int64_t>(length);
          sent += static_cast<std::int64_t>(length);
          activity();
          if (sent - lastReported >= kProgressBytes || sent >= total) {
            record(sent, FileTransferRecord::Transferring{});
            lastReported = sent;
          }
          if (sinceCheckpoint >= FileChannelWire::checkpointBytes) {
            co_await sendCheckpoint(false, serial, id);
            sinceCheckpoint = 0;
          }
        }
      }
    }
    std::vector<std::string> saved = co_await sendCheckpoint(true, serial, id);
    std::vector<std::filesystem::path> urls;
    for (const auto& entry : entries) urls.push_back(entry.url);
    record(total, FileTransferRecord::Completed{std::move(urls)}, saved);
    ended();
    co_return saved;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string reason = describe(failure);
  record(sent, FileTransferRecord::Failed{reason});
  sendCancel(id, reason);
  ended();
  std::rethrow_exception(failure);
}

Task<void> FileTransferEngine::waitForBuffer(const Uuid& id) {
  while (channel_ && channel_->state() == DataChannelState::open &&
         channel_->bufferedAmount() >
             static_cast<std::uint64_t>(FileChannelWire::maxBufferedBytes)) {
    // Woken early when the buffer drains; the pause is the upper bound.
    try {
      std::string unused;
      co_await bufferWaiters_.wait(kBufferPause, std::move(unused));
    } catch (const ConnectionFault&) {
    }
    if (stopped(id)) throw Cancelled();
  }
}

Task<std::vector<std::string>> FileTransferEngine::sendCheckpoint(bool final, std::int64_t& serial,
                                                                  const Uuid& id) {
  ++serial;
  if (final) {
    send(FileChannelFrame::Control{FileChannelControl::Finish{.id = id, .serial = serial}});
  } else {
    send(FileChannelFrame::Control{FileChannelControl::Checkpoint{.id = id, .serial = serial}});
  }
  const MonotonicTime deadline =
      loop_.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kReceiptWait);
  for (;;) {
    if (stopped(id)) throw Cancelled();
    if (const auto it = receipts_.find(id); it != receipts_.end()) {
      const Receipt& receipt = it->second;
      if (!receipt.ok) throw fault(receipt.error.value_or("Couldn't save file."));
      if (receipt.serial == serial)
        co_return receipt.savedPaths.value_or(std::vector<std::string>{});
    }
    const Seconds left = std::chrono::duration_cast<Seconds>(deadline - loop_.now());
    if (left <= Seconds(0)) throw fault("Save timed out.");
    // Woken by every receipt, cancel and close; the deadline bounds it.
    std::string message = "Save timed out.";
    co_await receiptWaiters_.wait(left, std::move(message));
  }
}

// ---- Receiving ----

void FileTransferEngine::emit(FileTransferRecord record) {
  record.updatedAt = loop_.wallNow();
  if (onRecord) onRecord(record);
}

void FileTransferEngine::dropInbound(std::shared_ptr<Inbound> context) {
  context->ended = true;
  // After the writes already queued, so the staging folder goes last.
  worker_.post([slot = context->slot] { slot->sink.reset(); });
}

void FileTransferEngine::failInbound(const Uuid& id, const std::shared_ptr<Inbound>& context,
                                     std::int64_t serial, const std::string& reason,
                                     bool withRecord) {
  if (context->ended) return;
  if (auto it = inbound_.find(id); it != inbound_.end() && it->second == context)
    inbound_.erase(it);
  dropInbound(context);
  sendReceipt(id, serial, false, std::nullopt, reason);
  if (withRecord) {
    emit({.id = id,
          .direction = FileTransferRecord::Direction::download,
          .names = context->names,
          .bytes = context->received,
          .total = context->total,
          .phase = FileTransferRecord::Failed{reason}});
  }
}

void FileTransferEngine::receive(ByteView message) {
  activity();
  FileChannelFrame frame;
  try {
    frame = FileChannelWire::decode(message);
  } catch (const std::exception&) {
    return;
  }
  if (const auto* chunk = std::get_if<FileChannelFrame::Chunk>(&frame.value)) {
    handleChunk(chunk->id, chunk->data);
  } else {
    handleControl(std::get<FileChannelFrame::Control>(frame.value).control);
  }
}

void FileTransferEngine::handleChunk(const Uuid& id, ByteView data) {
  const auto it = inbound_.find(id);
  if (it == inbound_.end()) return;
  auto context = it->second;
  auto bytes = std::make_shared<Bytes>(data.begin(), data.end());
  worker_.post([this, alive = std::weak_ptr<bool>(alive_), id, context, slot = context->slot,
                bytes] {
    if (slot->failed || !slot->sink) return;
    try {
      slot->sink->append(*bytes);
    } catch (...) {
      slot->failed = true;
      postIf(loop_, alive, [this, id, context, reason = describe(std::current_exception())] {
        failInbound(id, context, 0, reason, true);
      });
      return;
    }
    postIf(loop_, alive, [this, id, context, length = static_cast<std::int64_t>(bytes->size())] {
      if (context->ended) return;
      context->received += length;
      if (context->received % kProgressBytes <
              static_cast<std::int64_t>(FileChannelWire::chunkSize) ||
          context->received == context->total) {
        emit({.id = id,
              .direction = FileTransferRecord::Direction::download,
              .names = context->names,
              .bytes = context->received,
              .total = context->total,
              .phase = FileTransferRecord::Transferring{}});
      }
    });
  });
}

void FileTransferEngine::handleControl(const FileChannelControl& control) {
  const Uuid& id = control.id();
  const std::weak_ptr<bool> alive = alive_;
  const auto found = inbound_.find(id);
  const std::shared_ptr<Inbound> context = found == inbound_.end() ? nullptr : found->second;

  std::visit(
      [&]<class C>(const C& message) {
        if constexpr (std::is_same_v<C, FileChannelControl::Start>) {
          // A batch the sink would refuse, or one larger than this end takes,
          // is refused before anything is written.
          if (message.names.empty() || message.names.size() > kMaxFiles || message.total < 0 ||
              static_cast<std::uint64_t>(message.total) > options_.byteBudget) {
            sendReceipt(id, 0, false, std::nullopt, ConnectionFault::invalidMessage().what());
            return;
          }
          if (context) dropInbound(context);
          auto fresh = std::make_shared<Inbound>();
          fresh->names = message.names;
          fresh->total = message.total;
          fresh->purpose = message.purpose;
          inbound_[id] = fresh;
          worker_.post([this, alive, id, fresh, slot = fresh->slot, count = message.names.size(),
                        root = options_.stagingRoot, budget = options_.byteBudget] {
            try {
              std::filesystem::create_directories(root);
              slot->sink = std::make_unique<ClipboardFileSink>(static_cast<std::int64_t>(count),
                                                               root, budget);
            } catch (...) {
              slot->failed = true;
              postIf(loop_, alive, [this, id, fresh, reason = describe(std::current_exception())] {
                failInbound(id, fresh, 0, reason, false);
              });
              return;
            }
            postIf(loop_, alive, [this, id, fresh] {
              if (fresh->ended) return;
              emit({.id = id,
                    .direction = FileTransferRecord::Direction::download,
                    .names = fresh->names,
                    .total = fresh->total,
                    .phase = FileTransferRecord::Transferring{}});
            });
          });
        } else if constexpr (std::is_same_v<C, FileChannelControl::File>) {
          if (!context) return;
          worker_.post([this, alive, id, context, slot = context->slot, name = message.name,
                        size = message.size] {
            if (slot->failed || !slot->sink) return;
            try {
              slot->sink->begin(name, size);
            } catch (...) {
              slot->failed = true;
              postIf(loop_, alive,
                     [this, id, context, reason = describe(std::current_exception())] {
                       failInbound(id, context, 0, reason, true);
                     });
            }
          });
        } else if constexpr (std::is_same_v<C, FileChannelControl::Checkpoint>) {
          if (!context) return;
          if (message.serial != context->expectedSerial) {
            failInbound(id, context, message.serial, "Chunk mismatch", false);
            return;
          }
          ++context->expectedSerial;
          // Confirmed once everything before it is on disk.
          worker_.post([this, alive, id, context, serial = message.serial] {
            postIf(loop_, alive, [this, id, context, serial] {
              if (!context->ended) sendReceipt(id, serial, true, std::nullopt, std::nullopt);
            });
          });
        } else if constexpr (std::is_same_v<C, FileChannelControl::Finish>) {
          if (!context) return;
          inbound_.erase(id);
          if (message.serial != context->expectedSerial) {
            failInbound(id, context, message.serial, ConnectionFault::invalidMessage().what(),
                        true);
            return;
          }
          worker_.post([this, alive, id, context, slot = context->slot, serial = message.serial,
                        install = onInstallInbound, purpose = context->purpose] {
            if (slot->failed || !slot->sink) return;
            std::vector<std::filesystem::path> installed;
            try {
              slot->sink->publish(false, [&](const std::vector<std::filesystem::path>& staged) {
                if (install) installed = install(id, staged, purpose);
              });
            } catch (...) {
              slot->sink.reset();
              postIf(loop_, alive,
                     [this, id, context, serial, reason = describe(std::current_exception())] {
                       failInbound(id, context, serial, reason, true);
                     });
              return;
            }
            slot->sink.reset();
            postIf(loop_, alive, [this, id, context, serial, installed] {
              if (context->ended) return;
              context->ended = true;
              std::vector<std::string> paths;
              for (const auto& path : installed) paths.push_back(path.string());
              sendReceipt(id, serial, true, paths, std::nullopt);
              emit({.id = id,
                    .direction = FileTransferRecord::Direction::download,
                    .names = context->names,
                    .bytes = context->total,
                    .total = context->total,
                    .phase = FileTransferRecord::Completed{installed},
                    .remoteSavedPaths = paths});
            });
          });
        } else if constexpr (std::is_same_v<C, FileChannelControl::Receipt>) {
          receipts_[id] = {message.serial, message.ok, message.savedPaths, message.error};
          receiptWaiters_.resumeAll();
        } else if constexpr (std::is_same_v<C, FileChannelControl::Cancel>) {
          cancelledTransfers_.insert(id);
          receiptWaiters_.resumeAll();
          bufferWaiters_.resumeAll();
          if (context) {
            inbound_.erase(id);
            dropInbound(context);
            emit({.id = id,
                  .direction = FileTransferRecord::Direction::download,
                  .names = context->names,
                  .bytes = context->received,
                  .total = context->total,
                  .phase = FileTransferRecord::Failed{message.reason.value_or("Canceled")}});
          } else {
            emit({.id = id,
                  .direction = FileTransferRecord::Direction::download,
                  .phase =
                      FileTransferRecord::Failed{message.reason.value_or("Couldn't send file")}});
          }
        } else if constexpr (std::is_same_v<C, FileChannelControl::PullSelection>) {
          if (onPullSelection) onPullSelection(id);
        } else if constexpr (std::is_same_v<C, FileChannelControl::PullChatAttachment>) {
          if (onPullAttachment) onPullAttachment(id, message.reference);
        }
      },
      control.value);
}

}  // namespace hx
