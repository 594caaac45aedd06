#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/files/file_channel_waiters.h"
#include "common/files/file_transfer_record.h"
#include "common/files/file_worker.h"
#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/file_channel_wire.h"
#include "core/protocol/relay_ice.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

// One file-transfer connection with one remote device: a peer connection
// carrying the single data channel "hx-files-v1", over which whole transfers
// travel both ways. The initiator makes the channel and the offer; the other
// end answers. Signalling goes through the owner: every offer, answer,
// candidate and close leaves through onSignal and comes back through
// handleSignal().
//
// Lives on its loop. Disk work (reading files to send, writing what arrives,
// onInstallInbound) runs on the engine's own file thread, in order.
class FileTransferEngine {
 public:
  struct Options {
    // Where incoming transfers are staged, one folder per transfer.
    std::filesystem::path stagingRoot =
        std::filesystem::temp_directory_path() / "HalvixFileStaging";
    // The most bytes one incoming transfer may announce.
    std::uint64_t byteBudget = std::uint64_t{64} << 30;
  };

  // Installs a finished incoming transfer's staged files (given in
  // announcement order) and returns where they went. Runs on the file thread;
  // it must move or copy the files before it returns.
  using InstallInbound = std::function<std::vector<std::filesystem::path>(
      const Uuid& id, const std::vector<std::filesystem::path>& staged,
      const FileTransferPurposeWire& purpose)>;

  struct Receipt {
    std::int64_t serial = 0;
    bool ok = false;
    std::optional<std::vector<std::string>> savedPaths;
    std::optional<std::string> error;
  };

  FileTransferEngine(EventLoop& loop, std::shared_ptr<webrtc::PeerConnectionFactory> factory,
                     Uuid connectionID, bool isInitiator, std::span<const RelayICE> iceServers,
                     Options options);
  FileTransferEngine(EventLoop& loop, std::shared_ptr<webrtc::PeerConnectionFactory> factory,
                     Uuid connectionID, bool isInitiator, std::span<const RelayICE> iceServers)
      : FileTransferEngine(loop, std::move(factory), connectionID, isInitiator, iceServers,
                           Options{}) {}
  ~FileTransferEngine();
  FileTransferEngine(const FileTransferEngine&) = delete;
  FileTransferEngine& operator=(const FileTransferEngine&) = delete;

  std::function<void(const FileTransferSignal&)> onSignal;
  std::function<void(const FileTransferRecord&)> onRecord;
  std::function<void()> onActivity;
  std::function<void()> onDisconnected;
  InstallInbound onInstallInbound;
  std::function<void(const Uuid&)> onPullSelection;
  std::function<void(const Uuid&, const ChatAttachmentReference&)> onPullAttachment;

  const Uuid& connectionID() const { return connectionID_; }
  bool isInitiator() const { return isInitiator_; }
  bool isOpen() const;
  bool hasActiveTransfers() const { return !inbound_.empty() || activeOutboundCount_ > 0; }
  int activeOutboundCount() const { return activeOutboundCount_; }

  // Connection.
  void startOffer();
  void handleSignal(const FileTransferSignal& signal);
  Task<void> waitUntilOpen(Seconds timeout = Seconds(20));
  void close();
  void failOpenWaiters(std::exception_ptr error);

  // Sending. sendFiles() returns the paths the receiver saved the files under.
  void send(const FileChannelFrame& frame);
  Task<std::vector<std::string>> sendFiles(std::vector<std::filesystem::path> files, Uuid id,
                                           FileTransferPurposeWire purpose);
  void requestPull(const Uuid& id, const std::optional<ChatAttachmentReference>& reference);
  void cancelTransfer(const Uuid& id);
  void sendCancel(const Uuid& id, std::optional<std::string> reason);

  // Receiving: one data-channel message.
  void receive(ByteView message);

  // The latest receipt the peer sent for an outgoing transfer.
  std::optional<Receipt> receipt(const Uuid& id) const;

 private:
  struct Inbound;
  struct OutboundFile;

  void channelDidOpen();
  void adoptChannel(std::shared_ptr<webrtc::DataChannel> channel);
  void applyRemoteCandidate(const FileTransferSignal& signal);
  void flushPendingCandidates();
  void lost();

  Task<std::vector<std::string>> sendCheckpoint(bool final, std::int64_t& serial, const Uuid& id);
  Task<void> waitForBuffer(const Uuid& id);
  bool stopped(const Uuid& id) const { return closed_ || cancelledTransfers_.contains(id); }
  void trySend(const FileChannelFrame& frame);
  void sendBytes(const Bytes& bytes);
  void sendReceipt(const Uuid& id, std::int64_t serial, bool ok,
                   std::optional<std::vector<std::string>> savedPaths,
                   std::optional<std::string> error);

  void handleControl(const FileChannelControl& control);
  void handleChunk(const Uuid& id, ByteView data);
  void failInbound(const Uuid& id, const std::shared_ptr<Inbound>& context, std::int64_t serial,
                   const std::string& reason, bool withRecord);
  void dropInbound(std::shared_ptr<Inbound> context);
  void emit(FileTransferRecord record);
  void activity() {
    if (onActivity) onActivity();
  }

  EventLoop& loop_;
  Uuid connectionID_;
  bool isInitiator_;
  Options options_;
  std::shared_ptr<webrtc::PeerConnection> peer_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::vector<webrtc::IceCandidate> pendingCandidates_;
  FileChannelWaiters openWaiters_;
  // Outgoing runs waiting for a receipt, or for room in the channel's
  // buffer; woken by every receipt, cancel, buffer change and close to look
  // again.
  FileChannelWaiters receiptWaiters_;
  FileChannelWaiters bufferWaiters_;
  bool closed_ = false;
  std::map<Uuid, std::shared_ptr<Inbound>> inbound_;
  std::map<Uuid, Receipt> receipts_;
  std::set<Uuid> cancelledTransfers_;
  int activeOutboundCount_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Declared last: it finishes its queued jobs (and so removes staging
  // folders) before the rest goes.
  FileWorker worker_;
};

}  // namespace hx
