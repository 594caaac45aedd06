#pragma once

// Stand-ins for the hosts that take over ready "files" and "chat" sessions,
// writing every call they get into one shared log ("files.attach <device>",
// "chat.forgetDevice <device>", ...), so that tests can check the order of
// calls across both and their owner.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/relay/relay_session.h"
#include "host/relay/file_transfer_host.h"
#include "host/relay/project_chat_host.h"

namespace hx::test {

class FakeFileTransferHost final : public FileTransferHost {
 public:
  explicit FakeFileTransferHost(std::vector<std::string>& calls) : calls_(calls) {}

  void setIceProvider(IceProvider provider) override { ice = std::move(provider); }
  void attach(const std::string& device, std::shared_ptr<RelaySession> session) override {
    calls_.push_back("files.attach " + device);
    sessions[device] = std::move(session);
  }
  void receiveFallbackSignal(const std::string& text, const std::string& device) override {
    calls_.push_back("files.receiveFallbackSignal " + device + " " + text);
  }
  void peerOffline(const std::string& device) override {
    calls_.push_back("files.peerOffline " + device);
    sessions.erase(device);
  }
  void removePeer(const std::string& device) override {
    calls_.push_back("files.removePeer " + device);
    sessions.erase(device);
  }
  void stop() override {
    calls_.push_back("files.stop");
    sessions.clear();
  }

  IceProvider ice;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions;

 private:
  std::vector<std::string>& calls_;
};

class FakeProjectChatHost final : public ProjectChatHost {
 public:
  explicit FakeProjectChatHost(std::vector<std::string>& calls) : calls_(calls) {}

  void setIceProvider(IceProvider provider) override { ice = std::move(provider); }
  void bindFileTransfer(FileTransferHost& files) override { boundFiles = &files; }
  void bindTransport(std::weak_ptr<RelayTransport> transport) override {
    boundTransport = std::move(transport);
  }
  void setPairedDevices(const std::vector<RelayDevice>& devices) override {
    std::string line = "chat.setPairedDevices";
    for (const auto& d : devices) line += " " + d.id;
    calls_.push_back(line);
    paired = devices;
  }
  void forgetDevice(const std::string& device) override {
    calls_.push_back("chat.forgetDevice " + device);
    sessions.erase(device);
  }
  void adoptSession(std::shared_ptr<RelaySession> session, const std::string& device) override {
    calls_.push_back("chat.adoptSession " + device);
    sessions[device] = std::move(session);
  }
  void handleDeviceDisconnect(const std::string& device) override {
    calls_.push_back("chat.handleDeviceDisconnect " + device);
    sessions.erase(device);
  }
  void closeAllSessions() override {
    calls_.push_back("chat.closeAllSessions");
    sessions.clear();
  }
  void stop() override { calls_.push_back("chat.stop"); }

  IceProvider ice;
  FileTransferHost* boundFiles = nullptr;
  std::weak_ptr<RelayTransport> boundTransport;
  std::vector<RelayDevice> paired;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions;

 private:
  std::vector<std::string>& calls_;
};

}  // namespace hx::test
