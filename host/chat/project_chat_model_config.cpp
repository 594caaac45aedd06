// Codex's model configuration as the workspace devices see it: their
// registration, the monitor that re-reads the configuration when one of its
// files changes or the last reading grew old, and the one operation through
// which every reading and write goes.
//
// Operations run one after another: each starts by waiting for the one
// started before it, whatever that one's outcome. A reading with work in
// flight shares that work's result instead of starting its own. The broker
// serves an operation when it is on the shared app-server; otherwise (or
// when it fails before writing anything) a short-lived app-server session
// of our own does, bounded by a watchdog.

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>

#include "host/chat/chat_model_request_error.h"
#include "host/chat/one_off_codex_call.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx::chat {

namespace {

const Logger& configLog() {
  static const Logger log("chat-model-config");
  return log;
}

ChatPacket modelConfigChanged(const CodexModelConfigSummary& summary, std::int64_t revision) {
  ChatPacket packet{.kind = "modelConfigChanged"};
  packet.modelConfig = summary;
  packet.configRevision = revision;
  return packet;
}

}  // namespace

// The outcome of one operation once it settled, and the tasks waiting for it
// until then (one completion per waiting task).
struct ProjectChatHost::ConfigOperation {
  bool settled = false;
  std::optional<CodexModelConfigSummary> summary;
  std::exception_ptr error;
  std::vector<Completion<CodexModelConfigSummary>> waiters;

  void settle(std::optional<CodexModelConfigSummary> result, std::exception_ptr failure) {
    settled = true;
    summary = std::move(result);
    error = std::move(failure);
    for (auto& waiter : waiters) {
      if (error) {
        waiter.fail(error);
      } else {
        waiter.resolve(*summary);
      }
    }
    waiters.clear();
  }
};

// --- Registration ------------------------------------------------------------------

void ProjectChatHost::addWorkspaceDevice(const std::string& deviceID) {
  loop_.checkCurrent();
  workspaceDevices_.insert(deviceID);
  broker_->setCatalogMonitoring(true);
  // Without a cached configuration the device gets the first reading's
  // broadcast instead.
  if (configCache_) send(modelConfigChanged(*configCache_, configRevision_), deviceID);
  // Started once, whatever the number of registrations.
  startCodexStateMonitors();
  // On every registration, repeated ones included.
  spawn(loop_, refreshCatalog(weak_from_this()), "catalog refresh for a workspace device");
  if (!configMonitor_) {
    configMonitor_ = spawn(loop_, monitorModelConfig(weak_from_this()), "model configuration monitor");
  }
}

// --- Monitor -----------------------------------------------------------------------

std::string ProjectChatHost::fileFingerprint(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "0/0";
  // Seconds since 2001 and the nanoseconds written out: only compared for
  // equality, so equal times give equal texts and any change of the time or
  // of the file (a new inode) gives another.
  const std::int64_t seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) -
                               static_cast<std::int64_t>(WallTime::unixToReferenceSeconds);
  char text[96];
  std::snprintf(text, sizeof text, "%" PRId64 ".%09ld/%ju", seconds, static_cast<long>(info.st_mtim.tv_nsec),
                static_cast<std::uintmax_t>(info.st_ino));
  return text;
}

std::map<std::string, std::string> ProjectChatHost::configFingerprints() const {
  std::set<std::string> paths{(codexHome_ / "config.toml").string(), (codexHome_ / "models_cache.json").string()};
  if (configFile_) paths.insert(*configFile_);
  std::map<std::string, std::string> fingerprints;
  for (const std::string& path : paths) fingerprints.emplace(path, fileFingerprint(path));
  return fingerprints;
}

Task<void> ProjectChatHost::monitorModelConfig(std::weak_ptr<ProjectChatHost> weak) {
  std::map<std::string, std::string> lastFingerprints;
  // None: the first pass reads.
  std::optional<MonotonicTime> nextForcedRefresh;
  // The failure last logged: one that repeats each pass (no Codex
  // installed) is logged once, until it changes or a reading succeeds.
  std::string loggedFailure;
  for (;;) {
    Seconds pause = configMonitorPause;
    EventLoop* loop = nullptr;
    {
      const std::shared_ptr<ProjectChatHost> host = weak.lock();
      if (!host || host->workspaceDevices_.empty()) co_return;
      loop = &host->loop_;
      const std::map<std::string, std::string> current = host->configFingerprints();
      // Work in flight (a device's or ours): look again on the next pass,
      // with the old fingerprints, so a change seen now is still read.
      const bool due = !host->configWork_ && (current != lastFingerprints || !nextForcedRefresh ||
                                              host->loop_.now() >= *nextForcedRefresh);
      if (due) {
        bool succeeded = true;
        try {
          Task<CodexModelConfigSummary> reading = host->runConfigWork(std::nullopt);
          co_await std::move(reading);
          loggedFailure.clear();
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& error) {
          succeeded = false;
          if (loggedFailure != error.what()) {
            loggedFailure = error.what();
            configLog().warning("reading the model configuration failed: " + loggedFailure);
          }
        }
        nextForcedRefresh = host->loop_.now() + std::chrono::duration_cast<nanoseconds>(
                                                    succeeded ? configRefreshAfterSuccess : configRefreshAfterFailure);
        lastFingerprints = current;
      }
      if (host->broker_->isMonitoringSharedCatalog()) pause = configMonitorLivePause;
    }
    co_await sleepFor(*loop, pause);
  }
}

// --- Operations --------------------------------------------------------------------

Task<CodexModelConfigSummary> ProjectChatHost::awaitConfigOperation(std::shared_ptr<ConfigOperation> operation) {
  if (operation->settled) {
    if (operation->error) std::rethrow_exception(operation->error);
    co_return *operation->summary;
  }
  Completion<CodexModelConfigSummary> done;
  operation->waiters.push_back(done);
  co_return co_await done;
}

Task<CodexModelConfigSummary> ProjectChatHost::runConfigWork(std::optional<CodexConfigEdit> edit) {
  loop_.checkCurrent();
  // Everything up to the first wait runs at once, so the join, the limit and
  // the chaining see every operation started before.
  if (!edit && configWork_) {
    const std::shared_ptr<ConfigOperation> joined = configWork_->operation;
    co_return co_await awaitConfigOperation(joined);
  }
  if (configWaiters_ >= maxConfigWaiters) throw ModelRequestError("Saving. Try again.");
  // The tool is needed even when the broker serves the operation.
  const std::optional<std::string> cliPath = codexCLIPath_();
  if (!cliPath) throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
  const Uuid id = Uuid::random();
  std::shared_ptr<ConfigOperation> previous = configWork_ ? configWork_->operation : nullptr;
  auto operation = std::make_shared<ConfigOperation>();
  spawn(loop_, "model configuration operation",
        [host = shared_from_this(), previous, edit, cliPath = *cliPath, helper = shellHelper_,
         operation]() -> Task<void> {
          std::optional<CodexModelConfigSummary> summary;
          std::exception_ptr failure;
          try {
            summary = co_await refreshModelConfig(host, previous, edit, cliPath, helper);
          } catch (...) {
            failure = std::current_exception();
          }
          operation->settle(std::move(summary), std::move(failure));
        });
  configWork_ = ConfigWork{.id = id, .operation = operation};
  ++configWaiters_;

  std::optional<CodexModelConfigSummary> summary;
  std::exception_ptr failure;
  try {
    summary = co_await awaitConfigOperation(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  finishConfigWork(id);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*summary);
}

void ProjectChatHost::finishConfigWork(const Uuid& id) {
  --configWaiters_;
  // An older operation finishing never clears a newer one.
  if (configWork_ && configWork_->id == id) configWork_.reset();
}

Task<CodexModelConfigSummary> ProjectChatHost::refreshModelConfig(std::shared_ptr<ProjectChatHost> host,
                                                                  std::shared_ptr<ConfigOperation> previous,
                                                                  std::optional<CodexConfigEdit> edit,
                                                                  std::string cliPath, std::filesystem::path helper) {
  if (previous) {
    // Its outcome is its own callers' business; a failure does not stop us.
    try {
      co_await awaitConfigOperation(previous);
    } catch (...) {
    }
  }
  std::optional<ProjectChatBroker::ModelConfigResult> result;
  const std::shared_ptr<ProjectChatBroker> broker = host->broker_;
  try {
    Task<std::optional<ProjectChatBroker::ModelConfigResult>> loading = broker->loadModelConfig(edit);
    result = co_await std::move(loading);
  } catch (const StudioModelConfigError&) {
    // Validation and version conflicts are final.
    throw;
  } catch (const StudioModelConfigWriteUnconfirmed&) {
    // The write may have landed: writing it again could overwrite a newer
    // file or report a conflict for our own write.
    throw;
  } catch (const std::exception& error) {
    configLog().info(std::string("the broker could not serve the model configuration, using a session of its own: ") +
                     error.what());
  }
  if (!result) {
    Task<ProjectChatBroker::ModelConfigResult> writing = writeModelConfig(host->loop_, edit, cliPath, helper);
    result = co_await std::move(writing);
  }

  host->configFile_ = result->file;
  if (!host->configCache_ || *host->configCache_ != result->summary) {
    host->configCache_ = result->summary;
    ++host->configRevision_;
    host->broadcastModelConfig();
  }
  co_return std::move(result->summary);
}

void ProjectChatHost::broadcastModelConfig() {
  sendToWorkspace(modelConfigChanged(*configCache_, configRevision_));
}

Task<ProjectChatBroker::ModelConfigResult> ProjectChatHost::writeModelConfig(EventLoop& loop,
                                                                             std::optional<CodexConfigEdit> edit,
                                                                             std::string cliPath,
                                                                             std::filesystem::path helper) {
  StudioCLI::Options options;
  options.cliPath = std::move(cliPath);
  options.directory = CodexSharedServerPaths::userHomeFolder().string();
  options.helperPath = helper.string();
  Task<std::shared_ptr<StudioCLI>> launching = StudioCLI::launch(loop, std::move(options));
  const std::shared_ptr<StudioCLI> client = co_await std::move(launching);
  Task<StudioCLI::ModelConfig> applying =
      closeAfterCall(client, configFallbackLimit, client->applyModelConfig(std::move(edit)));
  StudioCLI::ModelConfig config = co_await std::move(applying);
  co_return ProjectChatBroker::ModelConfigResult{.summary = std::move(config.summary), .file = std::move(config.file)};
}

}  // namespace hx::chat
