#include "host/chat/host_codex_broker_adapter.h"

#include <utility>

namespace hx {

HostCodexBrokerAdapter::HostCodexBrokerAdapter(std::shared_ptr<HostCodexBroker> broker) : broker_(std::move(broker)) {}

void HostCodexBrokerAdapter::setEventHandler(std::function<void(Event)> handler) {
  broker_->onEvent = std::move(handler);
}

void HostCodexBrokerAdapter::stop() { broker_->stop(); }

void HostCodexBrokerAdapter::setCatalogMonitoring(bool on) { broker_->setCatalogMonitoring(on); }

void HostCodexBrokerAdapter::retainThread(const std::string& threadID,
                                          const std::optional<std::filesystem::path>& cwd) {
  broker_->retainThread(threadID, cwd ? std::optional<std::string>(cwd->string()) : std::nullopt);
}

void HostCodexBrokerAdapter::releaseThread(const std::string& threadID) { broker_->releaseThread(threadID); }

ChatThreadLiveSettings HostCodexBrokerAdapter::liveSettings(const std::string& threadID) const {
  return broker_->liveSettings(threadID).value_or(ChatThreadLiveSettings{});
}

std::vector<ChatQueuedSubmissionItem> HostCodexBrokerAdapter::visibleQueue(const std::string& threadID) const {
  return broker_->visibleQueue(threadID);
}

std::optional<ProjectChatBroker::ActiveTurnSnapshot> HostCodexBrokerAdapter::activeTurnSnapshot(
    const std::string& threadID) const {
  return broker_->activeTurnSnapshot(threadID);
}

std::vector<ChatApproval> HostCodexBrokerAdapter::pendingApprovalPrompts(const std::string& threadID) const {
  return broker_->pendingApprovalPrompts(threadID);
}

std::optional<std::string> HostCodexBrokerAdapter::answerApproval(
    const Uuid& approvalID, const std::optional<std::string>& decision, std::optional<bool> accepted,
    const std::optional<std::map<std::string, std::string>>& answers) {
  return broker_->answerApproval(approvalID, decision, accepted, answers);
}

Task<ProjectChatBroker::SubmitOutcome> HostCodexBrokerAdapter::submit(Submission submission) {
  // Kept alive across the wait by this task, whatever the host does meanwhile.
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Json input = Json::array();
  for (Json& item : submission.input) input.push_back(std::move(item));
  Task<SubmitOutcome> submitting =
      broker->submit(std::move(submission.threadID), submission.cwd.string(), std::move(input),
                     submission.clientMessageID, std::move(submission.threadName),
                     std::move(submission.settingsEdit), std::move(submission.modelID));
  co_return co_await std::move(submitting);
}

Task<void> HostCodexBrokerAdapter::sendMessage(std::string threadID, std::optional<std::string> turnID,
                                               std::string text, Uuid clientMessageID) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<void> sending = broker->sendMessage(std::move(threadID), std::move(turnID), std::move(text), clientMessageID);
  co_await std::move(sending);
}

Task<void> HostCodexBrokerAdapter::interruptTurn(std::string threadID, std::optional<std::string> turnID) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<void> interrupting = broker->interruptTurn(std::move(threadID), std::move(turnID));
  co_await std::move(interrupting);
}

Task<void> HostCodexBrokerAdapter::performQueueAction(std::string threadID, ChatQueueActionRequest action) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  co_await broker->performQueueAction(std::move(threadID), std::move(action));
}

Task<void> HostCodexBrokerAdapter::runCommand(std::optional<std::string> threadID, std::filesystem::path cwd,
                                              ChatSlashActionRequest action, std::optional<std::string> modelID) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<void> running = broker->runCommand(std::move(threadID), cwd.string(), std::move(action), std::move(modelID));
  co_await std::move(running);
}

Task<ProjectChatBroker::OpenedThread> HostCodexBrokerAdapter::openThread(std::string threadID,
                                                                         std::filesystem::path cwd) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<HostCodexBroker::OpenedThread> opening = broker->openThread(std::move(threadID), cwd.string());
  HostCodexBroker::OpenedThread opened = co_await std::move(opening);
  co_return OpenedThread{.settings = std::move(opened.settings), .queue = std::move(opened.queue)};
}

Task<std::vector<StudioCatalogProject>> HostCodexBrokerAdapter::listProjects() {
  // Kept alive across the wait by this task, whatever the host does meanwhile.
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  co_return co_await std::move(listing);
}

Task<ProjectChatBroker::CatalogResult> HostCodexBrokerAdapter::loadCatalog(std::vector<CatalogProjectInput> projects,
                                                                          bool includeIndex) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<CatalogResult> loading = broker->loadCatalog(std::move(projects), includeIndex);
  co_return co_await std::move(loading);
}

Task<std::vector<StudioCatalogThread>> HostCodexBrokerAdapter::loadProjectThreads(StudioCatalogProject project,
                                                                                   std::int64_t limit) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<std::vector<StudioCatalogThread>> listing = broker->loadProjectThreads(std::move(project), limit);
  co_return co_await std::move(listing);
}

std::set<std::string> HostCodexBrokerAdapter::runningThreadIDs() const { return broker_->runningThreadIDs(); }

Task<StudioCLIThreadSnapshot> HostCodexBrokerAdapter::readThreadHistory(std::string threadID, bool includeChanges) {
  co_return co_await broker_->readThreadHistory(std::move(threadID), includeChanges);
}

bool HostCodexBrokerAdapter::isMonitoringSharedCatalog() const { return broker_->isMonitoringSharedCatalog(); }

Task<void> HostCodexBrokerAdapter::renameThread(std::string threadID, std::string title) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  co_await broker->renameThread(std::move(threadID), std::move(title));
}

Task<void> HostCodexBrokerAdapter::archiveThread(std::string threadID) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  co_await broker->archiveThread(std::move(threadID));
}

Task<std::vector<ArchivedThreadSummary>> HostCodexBrokerAdapter::loadArchivedThreads(std::int64_t limit) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<std::vector<ArchivedThreadSummary>> listing = broker->loadArchivedThreads(limit);
  co_return co_await std::move(listing);
}

Task<void> HostCodexBrokerAdapter::unarchiveThread(std::string threadID) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  co_await broker->unarchiveThread(std::move(threadID));
}

}  // namespace hx
