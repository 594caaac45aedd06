#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/relay_ice.h"
#include "platform/runtime/task.h"

namespace hx {

class RelaySession;

// What the host's relay service needs of the host-side file-transfer
// service, which owns the "files" channels of the paired devices.
class FileTransferHost {
 public:
  using IceProvider = std::function<std::vector<RelayICE>()>;

  virtual ~FileTransferHost() = default;

  // Set by the owner. After received files were put on the clipboard, with
  // their paths: the owner's clipboard watch must not send them back.
  std::function<void(const std::vector<std::filesystem::path>&)> onClipboardFilesInstalled;
  // A device asks for this computer's current selection: the files to send;
  // none means there is nothing to send.
  std::function<Task<std::vector<std::filesystem::path>>()> resolveRemoteSelection;

  // Where the ICE servers of new transfers come from; set by the owner.
  virtual void setIceProvider(IceProvider provider) = 0;
  // Files a ready session as the device's file channel and takes over its
  // data handler.
  virtual void attach(const std::string& deviceID, std::shared_ptr<RelaySession> session) = 0;
  // The device's "files" endpoint went away: drops its session, and its
  // engine unless a transfer runs.
  virtual void peerOffline(const std::string& deviceID) = 0;
  // Forgets the device: session, timers and engine.
  virtual void removePeer(const std::string& deviceID) = 0;
  // Ends every engine ("File transfer disconnected.") and forgets every session.
  virtual void stop() = 0;
};

}  // namespace hx
