#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/trust/relay_device.h"
#include "core/protocol/relay_ice.h"

namespace hx {

class FileTransferHost;
class RelaySession;
class RelayTransport;

// What the host's relay service (and the host model) need of the host side
// of project chat, which takes over the ready "chat" sessions of the paired
// devices.
class ProjectChatHost {
 public:
  using IceProvider = std::function<std::vector<RelayICE>()>;

  virtual ~ProjectChatHost() = default;

  virtual void setIceProvider(IceProvider provider) = 0;
  // Keeps the file-transfer host (which outlives the chat host) for
  // attachments and fallback signalling.
  virtual void bindFileTransfer(FileTransferHost& files) = 0;
  // Keeps the transport for chat traffic; returns at once.
  virtual void bindTransport(std::weak_ptr<RelayTransport> transport) = 0;
  // Forgets every earlier device missing from `devices`, then keeps the list.
  virtual void setPairedDevices(const std::vector<RelayDevice>& devices) = 0;
  // Closes everything of the device and takes it out of every room.
  virtual void forgetDevice(const std::string& deviceID) = 0;
  // Closes the device's old chat channel, files the ready session for it and
  // takes over its data handler.
  virtual void adoptSession(std::shared_ptr<RelaySession> session, const std::string& deviceID) = 0;
  // The device's "chat" endpoint went away.
  virtual void handleDeviceDisconnect(const std::string& deviceID) = 0;
  // The relay connection went away: every call and chat channel ends.
  virtual void closeAllSessions() = 0;
  virtual void stop() = 0;
};

}  // namespace hx
