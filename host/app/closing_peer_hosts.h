#pragma once

// The chat host of this build of the program, and its file host where no
// clipboard can be reached (file transfer installs through it): what they
// do not serve yet, a device's ready "chat" or "files" session, is dropped at
// once (the device sees its channel go) instead of being left open with
// nobody reading it.

#include "host/relay/file_transfer_host.h"
#include "host/relay/project_chat_host.h"

namespace hx {

class ClosingFileTransferHost final : public FileTransferHost {
 public:
  void setIceProvider(IceProvider) override {}
  void attach(const std::string& deviceID, std::shared_ptr<RelaySession> session) override;
  void receiveFallbackSignal(const std::string&, const std::string&) override {}
  void peerOffline(const std::string&) override {}
  void removePeer(const std::string&) override {}
  void stop() override {}
};

class ClosingProjectChatHost final : public ProjectChatHost {
 public:
  void setIceProvider(IceProvider) override {}
  void bindFileTransfer(FileTransferHost&) override {}
  void bindTransport(std::weak_ptr<RelayTransport>) override {}
  void setPairedDevices(const std::vector<RelayDevice>&) override {}
  void forgetDevice(const std::string&) override {}
  void adoptSession(std::shared_ptr<RelaySession> session, const std::string& deviceID) override;
  void handleDeviceDisconnect(const std::string&) override {}
  void closeAllSessions() override {}
  void stop() override {}
};

}  // namespace hx
