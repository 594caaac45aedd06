#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/files/file_transfer_engine.h"
#include "core/base/time.h"
#include "host/files/downloads_folder.h"
#include "host/relay/file_transfer_host.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/lifetime.h"

namespace hx {

class RelaySession;

// This computer's end of file transfer with its paired devices. A device
// always makes the offer; for each offer the service makes a fresh answering
// engine (one per device, replacing any earlier one), carries its signalling
// back the way the offer came (the device's "files" relay session, or the
// chat fallback), installs what the device sends into the DownloadsFolder
// (then onto the clipboard or into a chat room when asked), and answers the
// device's pulls: the files selected or copied here, or a chat message's
// attachments.
//
// An engine is closed 65 s after its last activity unless a transfer runs.
// Incoming transfers are staged in <runtime>/"HalvixFileStaging" (0700).
// Lives on one loop.
class FileTransferHostService final : public FileTransferHost {
 public:
  static constexpr Seconds kIdleTimeout{65};
  static constexpr const char* kStagingFolderName = "HalvixFileStaging";

  struct Parts {
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // The process's one clipboard; outlives the service.
    Pasteboard& pasteboard;
    // downloads: where received files go; runtime: where they are staged.
    Folders folders;
  };

  FileTransferHostService(EventLoop& loop, Parts parts);
  ~FileTransferHostService() override;
  FileTransferHostService(const FileTransferHostService&) = delete;
  FileTransferHostService& operator=(const FileTransferHostService&) = delete;

  void setIceProvider(IceProvider provider) override { iceProvider_ = std::move(provider); }
  void attach(const std::string& deviceID, std::shared_ptr<RelaySession> session) override;
  void receiveFallbackSignal(const std::string& text, const std::string& deviceID) override;
  void peerOffline(const std::string& deviceID) override;
  void removePeer(const std::string& deviceID) override;
  void stop() override;

  // The device's engine, if it has one.
  std::shared_ptr<FileTransferEngine> engine(const std::string& deviceID) const;
  // The device's relay session, if one is filed.
  std::shared_ptr<RelaySession> session(const std::string& deviceID) const;
  std::filesystem::path destination() const { return DownloadsFolder::in(folders_.downloads); }
  std::filesystem::path stagingRoot() const { return folders_.runtime / kStagingFolderName; }

 private:
  class Installer;

  void handle(const std::string& peer, const FileTransferSignal& signal, bool viaFallback);
  std::shared_ptr<FileTransferEngine> makeEngine(const std::string& peer, const Uuid& connection,
                                                 bool viaFallback);
  void sendSignal(const std::string& peer, const FileTransferSignal& signal, bool viaFallback);
  // The loop's part of installing: the clipboard or the chat room.
  void finishInstall(const std::string& peer, const std::vector<std::filesystem::path>& installed,
                     const FileTransferPurposeWire& purpose);
  void restartIdle(const std::string& peer);
  void idleExpired(const std::string& peer);
  void closeEngine(const std::string& peer);
  void servePullSelection(const std::shared_ptr<FileTransferEngine>& engine, const Uuid& id);
  void servePullAttachment(const std::shared_ptr<FileTransferEngine>& engine,
                           const std::string& peer, const Uuid& id,
                           const ChatAttachmentReference& reference);

  EventLoop& loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  Pasteboard& pasteboard_;
  Folders folders_;
  IceProvider iceProvider_ = [] { return std::vector<RelayICE>{}; };
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;
  std::map<std::string, std::shared_ptr<FileTransferEngine>> engines_;
  std::map<std::string, Timer> idleTasks_;
  // Seen from the file threads: an install that finds it expired does nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Last: closures handed to engines, sessions and timers check it first.
  Lifetime lifetime_;
};

}  // namespace hx
