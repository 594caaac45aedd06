#pragma once

// The chat host's workspace side, recording every request as a line of text
// ("syncCatalog D1", "sendCatalog D1", "shellOpen D1 <window>|- <folder>|-",
// "openRoomHistory <cli> <thread> <room> <request> D1", ...). Settings for a
// room without a thread come from `pendingSettings`.

#include <string>
#include <vector>

#include "host/chat/chat_workspace_requests.h"
#include "host/chat/project_chat_host.h"

namespace hx::test {

class FakeChatWorkspaceRequests final : public chat::ChatWorkspaceRequests {
 public:
  void sendCatalog(const std::string& deviceID) override { record("sendCatalog " + deviceID); }
  void handleSyncCatalog(const ChatPacket&, const std::string& deviceID) override { record("syncCatalog " + deviceID); }
  void handleSyncThread(const ChatPacket&, const std::string& deviceID) override { record("syncThread " + deviceID); }
  void handleRenameThread(const ChatPacket&, const std::string& deviceID) override {
    record("renameThread " + deviceID);
  }
  void handleDeleteThread(const ChatPacket& packet, const std::string& deviceID) override {
    record("deleteThread " + packet.kind + " " + deviceID);
  }
  void handleArchivedThreadsList(const ChatPacket&, const std::string& deviceID) override {
    record("archivedThreadsList " + deviceID);
  }
  void handleUnarchiveThread(const ChatPacket&, const std::string& deviceID) override {
    record("unarchiveThread " + deviceID);
  }
  void listProjectThreads(const StudioCatalogProject& project, const std::string&,
                          const std::string& deviceID) override {
    record("listProjectThreads " + project.name + " " + deviceID);
  }
  void openThreadRoom(const StudioCatalogProject& project, const ChatPacket&, const Uuid& roomID,
                      const std::string& threadID, const std::string& deviceID) override {
    record("openThreadRoom " + project.name + " " + roomID.toString() + " " + threadID + " " + deviceID);
  }
  void openRoomHistory(const std::string& cliPath, const std::filesystem::path&, const std::string& threadID,
                       const Uuid& roomID, const Uuid& request, const std::string& deviceID) override {
    record("openRoomHistory " + cliPath + " " + threadID + " " + roomID.toString() + " " + request.toString() + " " +
           deviceID);
  }
  void handleModelConfigSet(const ChatPacket& packet, const std::string& deviceID) override {
    record("modelConfig " + packet.kind + " " + deviceID);
  }
  void handleGitOperation(const ChatPacket&, const std::string& deviceID) override {
    record("gitOperation " + deviceID);
  }
  void openShell(const std::optional<std::string>&, const chat::ShellKey& key,
                 const std::optional<std::filesystem::path>& folder) override {
    record("shellOpen " + key.device + " " + (key.window ? key.window->toString() : "-") + " " +
           (folder ? folder->string() : "-"));
  }
  void handleShellExec(const Uuid&, const std::optional<std::string>&, const std::string& text,
                       const chat::ShellKey& key) override {
    record("shellExec " + key.device + " " + text);
  }
  void addWorkspaceDevice(const std::string& deviceID) override { record("addWorkspaceDevice " + deviceID); }
  void openRoomInWorktree(const StudioCatalogProject& project, const std::string& branch, const Uuid& roomID,
                          const Uuid&, const std::string& deviceID) override {
    record("openRoomInWorktree " + project.name + " " + branch + " " + roomID.toString() + " " + deviceID);
  }
  void switchChatToWorktree(const StudioCatalogProject& project, const ChatSlashActionRequest&,
                            const Uuid& roomID) override {
    record("switchChatToWorktree " + project.name + " " + roomID.toString());
  }
  ChatThreadLiveSettings pendingThreadSettings(const chat::ActiveRoom& room, const StudioCatalogProject&) override {
    ChatThreadLiveSettings settings = pendingSettings;
    if (room.pendingSettingsEdit) settings.collaborationMode = room.pendingSettingsEdit->collaborationMode;
    return settings;
  }

  void record(std::string line) { calls.push_back(std::move(line)); }

  std::vector<std::string> calls;
  ChatThreadLiveSettings pendingSettings;
};

}  // namespace hx::test
