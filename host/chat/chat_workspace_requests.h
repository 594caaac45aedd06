#pragma once

// The chat host's workspace side as the packet dispatcher and the room flow
// reach it: the catalog and thread lists a device browses, thread
// administration, model configuration, git, chat shells and worktrees. Each
// operation replies to the device itself (and starts its own tasks); the
// dispatcher only routes to it. Without a workspace side nothing happens and
// nothing is answered.

#include <filesystem>
#include <optional>
#include <string>

#include "core/chat/chat_packet.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/uuid.h"
#include "host/codex/state/studio_catalog_project.h"

namespace hx::chat {

struct ActiveRoom;
struct ShellKey;

class ChatWorkspaceRequests {
 public:
  virtual ~ChatWorkspaceRequests() = default;

  // --- Catalog and threads ---------------------------------------------------

  // Sends "catalog" to the device, then flushes its pending packets.
  virtual void sendCatalog(const std::string& /*deviceID*/) {}
  virtual void handleSyncCatalog(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  virtual void handleSyncThread(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  virtual void handleRenameThread(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  // "deleteThread" and "archiveThread" alike.
  virtual void handleDeleteThread(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  virtual void handleArchivedThreadsList(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  virtual void handleUnarchiveThread(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  // Answers "threads" with the project's threads.
  virtual void listProjectThreads(const StudioCatalogProject& /*project*/, const std::string& /*projectID*/,
                                  const std::string& /*deviceID*/) {}
  // Opens a room for a thread the device picked from a list, once the thread
  // is found in the project's list; else "error".
  virtual void openThreadRoom(const StudioCatalogProject& /*project*/, const ChatPacket& /*packet*/,
                              const Uuid& /*roomID*/, const std::string& /*threadID*/,
                              const std::string& /*deviceID*/) {}
  // Reads the thread's recent turns with the Codex CLI, attaches the thread
  // and answers "opened" for `request` with the history and turn state.
  virtual void openRoomHistory(const std::string& /*cliPath*/, const std::filesystem::path& /*folder*/,
                               const std::string& /*threadID*/, const Uuid& /*roomID*/, const Uuid& /*request*/,
                               const std::string& /*deviceID*/) {}

  // --- Tools -----------------------------------------------------------------

  // "modelConfigRead" and "modelConfigSet" alike.
  virtual void handleModelConfigSet(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  virtual void handleGitOperation(const ChatPacket& /*packet*/, const std::string& /*deviceID*/) {}
  // Opens (or restarts in `folder`) the shell and answers "shellState".
  virtual void openShell(const std::optional<std::string>& /*project*/, const ShellKey& /*key*/,
                         const std::optional<std::filesystem::path>& /*folder*/) {}
  // Runs the command and answers "shellOutput".
  virtual void handleShellExec(const Uuid& /*request*/, const std::optional<std::string>& /*project*/,
                               const std::string& /*text*/, const ShellKey& /*key*/) {}
  // The device shows workspace tools: it gets their updates from now on.
  virtual void addWorkspaceDevice(const std::string& /*deviceID*/) {}

  // --- Worktrees and settings ------------------------------------------------

  // A new chat in a new worktree on `branch`; answers the device itself.
  virtual void openRoomInWorktree(const StudioCatalogProject& /*project*/, const std::string& /*branch*/,
                                  const Uuid& /*roomID*/, const Uuid& /*request*/, const std::string& /*deviceID*/) {}
  // Moves the room's chat into a new worktree and reports to the room.
  virtual void switchChatToWorktree(const StudioCatalogProject& /*project*/, const ChatSlashActionRequest& /*action*/,
                                    const Uuid& /*roomID*/) {}
  // The settings a thread of the room would start with.
  virtual ChatThreadLiveSettings pendingThreadSettings(const ActiveRoom& /*room*/,
                                                       const StudioCatalogProject& /*project*/) {
    return {};
  }
};

}  // namespace hx::chat
