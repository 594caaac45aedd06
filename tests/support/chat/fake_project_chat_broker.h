#pragma once

// The chat host's broker, recording every call as a line of text
// ("retain T /folder", "release T", "catalogMonitoring off", "stop", ...)
// and answering from fields a test fills. Events reach the host through
// emit(). An operation named in `failures` ("submit", "sendMessage",
// "interruptTurn", "performQueueAction", "runCommand", "readThreadHistory",
// "renameThread", "archiveThread", "unarchiveThread", "loadModelConfig",
// "updateThreadSettings") throws that error ("loadCatalog" answers it as its
// failure);
// `during` runs inside an operation, before it answers.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "host/chat/project_chat_broker.h"

namespace hx::test {

class FakeProjectChatBroker final : public ProjectChatBroker {
 public:
  void setEventHandler(std::function<void(Event)> handler) override { onEvent = std::move(handler); }
  void stop() override { calls.push_back("stop"); }
  void setCatalogMonitoring(bool on) override {
    calls.push_back(on ? "catalogMonitoring on" : "catalogMonitoring off");
  }
  void retainThread(const std::string& threadID, const std::optional<std::filesystem::path>& cwd) override {
    calls.push_back("retain " + threadID + (cwd ? " " + cwd->string() : ""));
    ++retains[threadID];
  }
  void releaseThread(const std::string& threadID) override {
    calls.push_back("release " + threadID);
    if (--retains[threadID] == 0) retains.erase(threadID);
  }
  ChatThreadLiveSettings liveSettings(const std::string& threadID) const override {
    const auto it = settings.find(threadID);
    return it == settings.end() ? ChatThreadLiveSettings{} : it->second;
  }
  std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const override {
    const auto it = queues.find(threadID);
    return it == queues.end() ? std::vector<ChatQueuedSubmissionItem>{} : it->second;
  }
  std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const override {
    const auto it = activeTurns.find(threadID);
    return it == activeTurns.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<ChatApproval> pendingApprovalPrompts(const std::string& threadID) const override {
    const auto it = approvals.find(threadID);
    return it == approvals.end() ? std::vector<ChatApproval>{} : it->second;
  }
  std::optional<std::string> answerApproval(const Uuid& approvalID, const std::optional<std::string>& decision,
                                            std::optional<bool> accepted,
                                            const std::optional<std::map<std::string, std::string>>&) override {
    calls.push_back("answerApproval " + approvalID.toString() + " " + decision.value_or("-") + " " +
                    (accepted ? (*accepted ? "true" : "false") : "-"));
    const auto it = approvalThreads.find(approvalID);
    return it == approvalThreads.end() ? std::nullopt : std::optional(it->second);
  }
  Task<SubmitOutcome> submit(Submission submission) override {
    calls.push_back("submit " + submission.threadID.value_or("-") + " " + submission.clientMessageID.toString());
    submissions.push_back(submission);
    answer("submit");
    if (outcomes.empty()) co_return SubmitOutcome{.threadID = submission.threadID.value_or("thread-new")};
    SubmitOutcome outcome = outcomes.front();
    outcomes.erase(outcomes.begin());
    co_return outcome;
  }
  Task<void> sendMessage(std::string threadID, std::optional<std::string> turnID, std::string text,
                         Uuid clientMessageID) override {
    calls.push_back("sendMessage " + threadID + " " + turnID.value_or("-") + " " + text + " " +
                    clientMessageID.toString());
    answer("sendMessage");
    co_return;
  }
  Task<void> interruptTurn(std::string threadID, std::optional<std::string> turnID) override {
    calls.push_back("interruptTurn " + threadID + " " + turnID.value_or("-"));
    answer("interruptTurn");
    co_return;
  }
  Task<void> performQueueAction(std::string threadID, ChatQueueActionRequest) override {
    calls.push_back("performQueueAction " + threadID);
    answer("performQueueAction");
    co_return;
  }
  Task<void> runCommand(std::optional<std::string> threadID, std::filesystem::path cwd, ChatSlashActionRequest,
                        std::optional<std::string> modelID) override {
    calls.push_back("runCommand " + threadID.value_or("-") + " " + cwd.string() + " " + modelID.value_or("-"));
    answer("runCommand");
    co_return;
  }
  Task<OpenedThread> openThread(std::string threadID, std::filesystem::path cwd) override {
    calls.push_back("openThread " + threadID + " " + cwd.string());
    co_return OpenedThread{.settings = openedSettings, .queue = visibleQueue(threadID)};
  }
  Task<std::vector<StudioCatalogProject>> listProjects() override {
    calls.push_back("listProjects");
    co_return projects;
  }
  // One node per project asked for, with the sessions filed under its name;
  // a failure set for "loadCatalog" is answered as the broker answers one.
  Task<CatalogResult> loadCatalog(std::vector<CatalogProjectInput> asked, bool includeIndex) override {
    std::string call = "loadCatalog";
    for (const auto& [id, project] : asked) call += " " + project.name;
    calls.push_back(call + (includeIndex ? " index" : ""));
    if (during) during("loadCatalog");
    if (const auto it = failures.find("loadCatalog"); it != failures.end()) co_return CatalogResult(it->second);
    CatalogLoad load{.runningThreadIDs = running, .index = includeIndex ? index : std::nullopt};
    for (const auto& [id, project] : asked) {
      const auto it = sessions.find(project.name);
      load.nodes.push_back(CatalogProjectNode{.projectID = id,
                                              .name = project.name,
                                              .sessions = it == sessions.end() ? std::vector<CatalogSessionSummary>{}
                                                                               : it->second});
    }
    co_return CatalogResult(std::move(load));
  }
  // The first `limit` of the threads filed under the project's name.
  Task<std::vector<StudioCatalogThread>> loadProjectThreads(StudioCatalogProject project, std::int64_t limit) override {
    calls.push_back("loadProjectThreads " + project.name + " " + std::to_string(limit));
    if (during) during("loadProjectThreads");
    std::vector<StudioCatalogThread> listed = projectThreads[project.name];
    if (listed.size() > static_cast<std::size_t>(limit)) listed.resize(static_cast<std::size_t>(limit));
    co_return listed;
  }

  std::set<std::string> runningThreadIDs() const override {
    ++runningAsked;
    return running;
  }
  // Counts the reads; answers from `histories`, else throws "no history";
  // `historyGate`, when set, holds the answer until it is opened.
  Task<StudioCLIThreadSnapshot> readThreadHistory(std::string threadID, bool includeChanges) override {
    calls.push_back("readThreadHistory " + threadID + (includeChanges ? " changes" : ""));
    if (historyGate) {
      Completion<void> gate = *historyGate;
      co_await gate;
    }
    answer("readThreadHistory");
    const auto it = histories.find(threadID);
    if (it == histories.end()) throw Error("no history");
    co_return it->second;
  }
  bool isMonitoringSharedCatalog() const override { return live; }
  Task<void> renameThread(std::string threadID, std::string title) override {
    calls.push_back("renameThread " + threadID + " " + title);
    answer("renameThread");
    co_return;
  }
  Task<void> archiveThread(std::string threadID) override {
    calls.push_back("archiveThread " + threadID);
    answer("archiveThread");
    co_return;
  }
  Task<std::vector<ArchivedThreadSummary>> loadArchivedThreads(std::int64_t limit) override {
    calls.push_back("loadArchivedThreads " + std::to_string(limit));
    std::vector<ArchivedThreadSummary> listed = archived;
    if (listed.size() > static_cast<std::size_t>(limit)) listed.resize(static_cast<std::size_t>(limit));
    co_return listed;
  }
  Task<void> unarchiveThread(std::string threadID) override {
    calls.push_back("unarchiveThread " + threadID);
    answer("unarchiveThread");
    co_return;
  }

  // Model settings: the answer is `configResult` (none: not on the shared
  // app-server), or, with `holdConfigLoads`, whatever the test settles the
  // call's entry of `heldConfigLoads` with.
  Task<std::optional<ModelConfigResult>> loadModelConfig(std::optional<CodexConfigEdit> edit) override {
    calls.push_back("loadModelConfig " + (edit ? dumpJson(edit->toJson()) : std::string("-")));
    if (holdConfigLoads) {
      Completion<std::optional<ModelConfigResult>> held;
      heldConfigLoads.push_back(held);
      co_return co_await held;
    }
    answer("loadModelConfig");
    co_return configResult;
  }
  Task<ChatThreadLiveSettings> updateThreadSettings(std::string threadID, std::filesystem::path folder,
                                                    CodexConfigEdit edit,
                                                    std::optional<std::string> defaultModel) override {
    calls.push_back("updateThreadSettings " + threadID + " " + folder.string() + " " + dumpJson(edit.toJson()) + " " +
                    defaultModel.value_or("-"));
    answer("updateThreadSettings");
    co_return updatedSettings;
  }

  // Hands an event to the host, as the broker does on the loop.
  void emit(Event event) const {
    if (onEvent) onEvent(std::move(event));
  }

  // Runs `during`, then throws the failure set for the operation.
  void answer(const std::string& operation) {
    if (during) during(operation);
    const auto it = failures.find(operation);
    if (it != failures.end()) std::rethrow_exception(it->second);
  }

  std::vector<std::string> calls;
  std::vector<Submission> submissions;
  // Answers of submit, oldest first; when none is left the thread submitted
  // to, or "thread-new".
  std::vector<SubmitOutcome> outcomes;
  std::map<std::string, std::exception_ptr> failures;
  std::function<void(const std::string&)> during;
  std::optional<ChatThreadLiveSettings> openedSettings;
  // Retains held per thread, as the broker counts them.
  std::map<std::string, int> retains;
  std::function<void(Event)> onEvent;
  std::map<std::string, ChatThreadLiveSettings> settings;
  std::map<std::string, std::vector<ChatQueuedSubmissionItem>> queues;
  std::map<std::string, ActiveTurnSnapshot> activeTurns;
  std::map<std::string, std::vector<ChatApproval>> approvals;
  std::map<Uuid, std::string> approvalThreads;
  std::vector<StudioCatalogProject> projects;
  // What the catalog and thread lists answer: sessions and threads by
  // project name, newest first; running threads; the thread index.
  std::map<std::string, std::vector<CatalogSessionSummary>> sessions;
  std::map<std::string, std::vector<StudioCatalogThread>> projectThreads;
  std::set<std::string> running;
  std::optional<std::map<std::string, CatalogThreadSnapshotEntry>> index;
  std::map<std::string, StudioCLIThreadSnapshot> histories;
  std::optional<Completion<void>> historyGate;
  // Catalog monitoring on the shared app-server; how often the running
  // threads were asked for; archived threads, newest first.
  bool live = false;
  mutable int runningAsked = 0;
  std::vector<ArchivedThreadSummary> archived;
  std::optional<ModelConfigResult> configResult;
  bool holdConfigLoads = false;
  std::vector<Completion<std::optional<ModelConfigResult>>> heldConfigLoads;
  ChatThreadLiveSettings updatedSettings;
};

}  // namespace hx::test
