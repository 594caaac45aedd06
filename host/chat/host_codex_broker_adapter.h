#pragma once

// The chat host's broker interface over the real HostCodexBroker.

#include <memory>

#include "host/chat/project_chat_broker.h"
#include "host/codex/broker/host_codex_broker.h"

namespace hx {

class HostCodexBrokerAdapter final : public ProjectChatBroker {
 public:
  explicit HostCodexBrokerAdapter(std::shared_ptr<HostCodexBroker> broker);

  void setEventHandler(std::function<void(Event)> handler) override;
  void stop() override;
  void setCatalogMonitoring(bool on) override;
  void retainThread(const std::string& threadID, const std::optional<std::filesystem::path>& cwd) override;
  void releaseThread(const std::string& threadID) override;
  ChatThreadLiveSettings liveSettings(const std::string& threadID) const override;
  std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const override;
  std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const override;
  std::vector<ChatApproval> pendingApprovalPrompts(const std::string& threadID) const override;
  std::optional<std::string> answerApproval(const Uuid& approvalID, const std::optional<std::string>& decision,
                                            std::optional<bool> accepted,
                                            const std::optional<std::map<std::string, std::string>>& answers) override;
  Task<SubmitOutcome> submit(Submission submission) override;
  Task<void> sendMessage(std::string threadID, std::optional<std::string> turnID, std::string text,
                         Uuid clientMessageID) override;
  Task<void> interruptTurn(std::string threadID, std::optional<std::string> turnID) override;
  Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest action) override;
  Task<void> runCommand(std::optional<std::string> threadID, std::filesystem::path cwd, ChatSlashActionRequest action,
                        std::optional<std::string> modelID) override;
  Task<OpenedThread> openThread(std::string threadID, std::filesystem::path cwd) override;
  Task<std::vector<StudioCatalogProject>> listProjects() override;
  Task<CatalogResult> loadCatalog(std::vector<CatalogProjectInput> projects, bool includeIndex) override;
  Task<std::vector<StudioCatalogThread>> loadProjectThreads(StudioCatalogProject project, std::int64_t limit) override;
  std::set<std::string> runningThreadIDs() const override;
  Task<StudioCLIThreadSnapshot> readThreadHistory(std::string threadID, bool includeChanges) override;
  bool isMonitoringSharedCatalog() const override;
  Task<void> renameThread(std::string threadID, std::string title) override;
  Task<void> archiveThread(std::string threadID) override;
  Task<std::vector<ArchivedThreadSummary>> loadArchivedThreads(std::int64_t limit) override;
  Task<void> unarchiveThread(std::string threadID) override;
  // Model settings (host_codex_broker_adapter_model_config.cpp).
  Task<std::optional<ModelConfigResult>> loadModelConfig(std::optional<CodexConfigEdit> edit) override;
  Task<ChatThreadLiveSettings> updateThreadSettings(std::string threadID, std::filesystem::path folder,
                                                    CodexConfigEdit edit,
                                                    std::optional<std::string> defaultModel) override;

  const std::shared_ptr<HostCodexBroker>& broker() const { return broker_; }

 private:
  std::shared_ptr<HostCodexBroker> broker_;
};

}  // namespace hx
