#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/uuid.h"
#include "core/protocol/file_channel_wire.h"
#include "core/protocol/relay_ice.h"
#include "platform/runtime/task.h"

namespace hx {

class RelaySession;

// What the host's relay service, its project-chat host and its model need of
// the host-side file-transfer service, which owns the "files" channels of the
// paired devices. The hooks below are set by their owners right after the
// service is made (the chat host in bindFileTransfer, the model when it
// starts the relay service); an unset hook is never called. Everything runs
// on the relay service's loop.
class FileTransferHost {
 public:
  using IceProvider = std::function<std::vector<RelayICE>()>;

  // Files a device sent for a project-chat message, installed under their
  // final names (which may differ from the names sent).
  struct ChatAttachment {
    std::string peerID;
    Uuid requestID;
    Uuid roomID;
    std::optional<std::string> project;
    std::optional<std::string> thread;
    std::vector<std::filesystem::path> files;
    std::vector<std::string> names;
    std::optional<std::string> caption;
  };

  virtual ~FileTransferHost() = default;

  // Set by the project-chat host.
  // Sends one signal's JSON text to the device as a chat packet of kind
  // "fileSignal".
  std::function<void(const std::string& peerID, const std::string& signalText)> sendFallbackSignal;
  // Hands arrived files to their chat room; throws when it cannot.
  std::function<void(const ChatAttachment&)> onChatAttachment;
  // The local files of a chat message's attachments, for a device allowed
  // to read that room; throws otherwise.
  std::function<std::vector<std::filesystem::path>(const std::string& peerID,
                                                   const ChatAttachmentReference&)>
      resolveChatAttachment;

  // Set by the host model.
  // Told after received files were put on the clipboard, so that the model
  // does not send them straight back to the device.
  std::function<void(const std::vector<std::filesystem::path>&)> onClipboardFilesInstalled;
  // The files selected on this computer, for a device's selection pull.
  std::function<Task<std::vector<std::filesystem::path>>()> resolveRemoteSelection;

  // Where the ICE servers of new transfers come from; set by the owner.
  virtual void setIceProvider(IceProvider provider) = 0;
  // Files a ready session as the device's file channel and takes over its
  // data handler.
  virtual void attach(const std::string& deviceID, std::shared_ptr<RelaySession> session) = 0;
  // A signal's JSON text that the device sent over project chat (a
  // "fileSignal" packet); answered the same way.
  virtual void receiveFallbackSignal(const std::string& text, const std::string& deviceID) = 0;
  // The device's "files" endpoint went away: drops its session, and its
  // engine unless a transfer runs.
  virtual void peerOffline(const std::string& deviceID) = 0;
  // Forgets the device: session, timers and engine.
  virtual void removePeer(const std::string& deviceID) = 0;
  // Ends every engine ("File transfer disconnected.") and forgets every session.
  virtual void stop() = 0;
};

}  // namespace hx
