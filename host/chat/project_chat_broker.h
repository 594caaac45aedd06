#pragma once

// What the project-chat host asks of the Codex broker, behind an interface so
// that the host's rules are tested against a recording fake
// (tests/support/chat/fake_project_chat_broker.h) and the real broker is
// reached through HostCodexBrokerAdapter. Everything runs on the model loop.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/uuid.h"
#include "host/codex/host_codex_broker.h"
#include "host/codex/studio_catalog_project.h"
#include "platform/runtime/task.h"

namespace hx {

class ProjectChatBroker {
 public:
  using Event = HostCodexBroker::Event;
  using ActiveTurnSnapshot = HostCodexBroker::ActiveTurnSnapshot;

  virtual ~ProjectChatBroker() = default;

  // Where the broker's events go, on the model loop; set once by the chat
  // host right after it is made.
  virtual void setEventHandler(std::function<void(Event)> handler) = 0;
  // Drops the connection, the threads and every task of the broker.
  virtual void stop() = 0;
  // Live catalog updates on or off.
  virtual void setCatalogMonitoring(bool on) = 0;

  // One more hold on the thread (subscribing it, in `cwd` when given or as
  // remembered); an empty id is ignored.
  virtual void retainThread(const std::string& threadID, const std::optional<std::filesystem::path>& cwd) = 0;
  // One hold less; the last one unsubscribes the thread.
  virtual void releaseThread(const std::string& threadID) = 0;

  // The thread's settings; default settings for a thread the broker does not
  // know.
  virtual ChatThreadLiveSettings liveSettings(const std::string& threadID) const = 0;
  virtual std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const = 0;
  virtual std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const = 0;
  virtual std::vector<ChatApproval> pendingApprovalPrompts(const std::string& threadID) const = 0;
  // Answers a pending approval once; gives its thread, none when no such
  // approval waits.
  virtual std::optional<std::string> answerApproval(const Uuid& approvalID, const std::optional<std::string>& decision,
                                                    std::optional<bool> accepted,
                                                    const std::optional<std::map<std::string, std::string>>& answers) = 0;

  // Codex's projects in display order; never fails (without the app-server,
  // what Codex's state files hold, possibly nothing).
  virtual Task<std::vector<StudioCatalogProject>> listProjects() = 0;
};

}  // namespace hx
