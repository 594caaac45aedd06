#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files/file_channel_waiters.h"
#include "common/files/file_transfer_engine.h"
#include "common/files/file_transfer_record.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_session.h"
#include "common/relay/relay_transport.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/file_channel_wire.h"
#include "core/protocol/relay_ice.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

// The device's end of file transfer with one host at a time: it makes the
// offer for the file channel, sends files, pulls the host's selection or a
// chat message's attachments, and keeps the files the host sends in
// `receivedRoot`. Signalling goes over a relay session of its own ("files" to
// the host's "desktop"); when that is not ready within 6 s, or a signal
// cannot take it, over the caller's chat fallback.
//
// Keeps the last 50 transfer records (newest first) and the list of received
// files; onChange tells when either changed. Disconnects after 60 s without
// activity and without a running transfer. Incoming transfers are staged in
// <runtime>/"HalvixFileStaging" (0700).
//
// Lives on one loop. Calls in progress when it goes end with Cancelled.
class FileTransferClient {
 public:
  static constexpr Seconds kSignalWait{6};
  static constexpr Seconds kPullSilence{45};
  static constexpr Seconds kPullPoll{0.05};
  static constexpr Seconds kIdleTimeout{60};
  static constexpr std::size_t kMaxRecords = 50;
  static constexpr const char* kFolderName = "HalvixFiles";
  static constexpr const char* kStagingFolderName = "HalvixFileStaging";

  struct Parts {
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // The process's one clipboard; outlives the client.
    Pasteboard& pasteboard;
    // runtime: where transfers are staged; documents: the default home of
    // received files.
    Folders folders;
    // For the client's own relay connections.
    RelayTransport::Environment environment;
    // Where received files go; <documents>/"HalvixFiles" when absent.
    std::optional<std::filesystem::path> receivedRoot;
  };

  FileTransferClient(EventLoop& loop, Parts parts);
  ~FileTransferClient();
  FileTransferClient(const FileTransferClient&) = delete;
  FileTransferClient& operator=(const FileTransferClient&) = delete;

  // Set by the owner. Sends one signal's JSON text over the chat fallback;
  // false when it could not.
  std::function<bool(const std::string& signalText)> fallbackSendSignal;
  // ICE servers when no relay transport supplies them.
  std::function<std::vector<RelayICE>()> fallbackICEProvider;
  std::function<void(const std::vector<std::filesystem::path>&)> onReceivedFiles;
  // transfers() or receivedFiles() changed.
  std::function<void()> onChange;

  // Connects to the credentials' host (after disconnecting from another) and
  // sends the files; returns the paths the host saved them under.
  Task<std::vector<std::string>> send(std::vector<std::filesystem::path> files,
                                      FileTransferPurposeWire purpose,
                                      RelayCredentials credentials);
  // Without a reference, the files selected on the host; with one, that chat
  // message's attachments. Returns where they were installed here.
  Task<std::vector<std::filesystem::path>> pull(std::optional<ChatAttachmentReference> reference,
                                                RelayCredentials credentials);
  void cancel(const Uuid& id);
  void disconnect();
  // A signal's JSON text that came over the chat fallback.
  void receiveFallbackSignal(const std::string& text);
  void reloadReceivedFiles();
  // Deletes the file (a failure is ignored) and reloads the list.
  void deleteReceivedFile(const std::filesystem::path& file);

  const std::vector<FileTransferRecord>& transfers() const { return transfers_; }
  const std::vector<std::filesystem::path>& receivedFiles() const { return receivedFiles_; }
  const std::filesystem::path& receivedRoot() const { return receivedRoot_; }
  int activeTransferCount() const;
  const std::optional<std::string>& activeHostID() const { return activeHostID_; }
  bool usingChatFallback() const { return usingChatFallback_; }
  const std::shared_ptr<FileTransferEngine>& engine() const { return engine_; }
  const std::shared_ptr<RelayTransport>& transport() const { return transport_; }

 private:
  struct Attempt;

  Task<std::shared_ptr<FileTransferEngine>> connect(RelayCredentials credentials);
  Task<std::shared_ptr<FileTransferEngine>> establish(RelayCredentials credentials);
  Task<void> ensureSignalling(RelayCredentials credentials);
  std::shared_ptr<FileTransferEngine> makeEngine(std::vector<RelayICE> ice);
  void sendSignal(const FileTransferSignal& signal);
  void upsert(FileTransferRecord record);
  void publishReceived(std::vector<std::filesystem::path> files);
  void restartIdle();
  void changed() const;

  EventLoop& loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  Pasteboard& pasteboard_;
  Folders folders_;
  RelayTransport::Environment environment_;
  std::filesystem::path receivedRoot_;
  std::vector<FileTransferRecord> transfers_;
  std::vector<std::filesystem::path> receivedFiles_;
  std::optional<std::string> activeHostID_;
  std::shared_ptr<RelayTransport> transport_;
  std::shared_ptr<RelaySession> session_;
  std::shared_ptr<FileTransferEngine> engine_;
  bool usingChatFallback_ = false;
  FileChannelWaiters signalWaiters_;
  std::shared_ptr<Attempt> connecting_;
  Timer idleTask_;
  // Checked by the calls in progress after each wait, and by file threads.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Last: closures handed to the engine, transport and session check it first.
  Lifetime lifetime_;
};

}  // namespace hx
