// Settings changes of a live thread: model, effort, approval policy, sandbox
// or permission profile, collaboration mode. Codex takes them only on a
// thread this connection follows, so an unfollowed thread is resumed for the
// length of the update and handed back to unsubscribeThread afterwards.

#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {
namespace {

bool isGiven(const std::optional<std::string>& text) { return text && !text->empty(); }

// The members of "thread/settings/update". `stored` is the thread's settings
// as they are now (none for a thread the broker does not know).
RPCObject settingsUpdateParams(const std::string& threadID, const std::string& folder, const CodexConfigEdit& edit,
                               const std::optional<ChatThreadLiveSettings>& stored,
                               const std::optional<std::string>& defaultModel) {
  RPCObject params;
  params.value["threadId"] = threadID;
  if (isGiven(edit.model)) params.value["model"] = *edit.model;
  if (isGiven(edit.effort)) params.value["effort"] = *edit.effort;
  // "granular" is a policy Codex takes only from its configuration file.
  if (isGiven(edit.approval) && *edit.approval != "granular") params.value["approvalPolicy"] = *edit.approval;
  if (isGiven(edit.access)) {
    if (std::optional<Json> policy = CodexAnswerReaders::sandboxPolicy(*edit.access, folder)) {
      params.value["sandboxPolicy"] = std::move(*policy);
    } else {
      params.value["permissions"] = *edit.access;
    }
  }
  if (isGiven(edit.collaborationMode)) {
    std::string model;
    if (edit.model) {
      model = *edit.model;
    } else if (stored && stored->model) {
      model = *stored->model;
    } else if (defaultModel) {
      model = *defaultModel;
    }
    // A mode without a model is refused by Codex; the edit then still shows
    // in the stored settings.
    if (!model.empty()) {
      Json effort;  // null: Codex's own
      if (edit.effort) {
        if (!edit.effort->empty()) effort = *edit.effort;
      } else if (stored && isGiven(stored->effort)) {
        effort = *stored->effort;
      }
      Json settings = Json::object();
      settings["model"] = model;
      settings["reasoning_effort"] = std::move(effort);
      settings["developer_instructions"] = nullptr;
      Json mode = Json::object();
      mode["mode"] = Unicode::lowercased(*edit.collaborationMode) == "plan" ? "plan" : "default";
      mode["settings"] = std::move(settings);
      params.value["collaborationMode"] = std::move(mode);
    }
  }
  return params;
}

const Logger& settingsLog() {
  static const Logger log("codex-broker");
  return log;
}

}  // namespace

Task<ChatThreadLiveSettings> HostCodexBroker::updateThreadSettings(std::string threadID, std::string folder,
                                                                   CodexConfigEdit edit,
                                                                   std::optional<std::string> defaultModel) {
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  std::shared_ptr<CodexRPCTransport> connection;
  {
    std::optional<Task<std::shared_ptr<CodexRPCTransport>>> connecting;
    connecting.emplace(ensureConnection());
    connection = co_await std::move(*connecting);
  }

  bool resumedHere = false;
  bool subscribed = false;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    const ThreadState* state = self->threads().find(threadID);
    subscribed = state != nullptr && state->subscribed;
  }
  if (!subscribed) {
    std::optional<RPCObject> resumed;
    try {
      RPCObject params = CodexRequestParams::resumeWithoutTurns(threadID);
      resumed = co_await connection->call("thread/resume", std::move(params));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& failure) {
      // The update decides; Codex refuses it when the thread cannot take it.
      settingsLog().debug("resuming thread " + threadID + " for a settings update failed: " + failure.what());
    }
    if (resumed) {
      const auto self = weak.lock();
      if (!self) throw Cancelled();
      ThreadState& state = self->threadState(threadID, folder);
      state.subscribed = true;
      state.settings = CodexAnswerReaders::parseLiveSettings(resumed->value, state.settings, folder, "ours");
      resumedHere = true;
    }
  }

  RPCObject answer;
  try {
    std::optional<ChatThreadLiveSettings> stored;
    {
      const auto self = weak.lock();
      if (!self) throw Cancelled();
      stored = self->liveSettings(threadID);
    }
    RPCObject params = settingsUpdateParams(threadID, folder, edit, stored, defaultModel);
    answer = co_await connection->call("thread/settings/update", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    if (const auto self = weak.lock(); self && resumedHere)
      self->subscriptions_->releaseTemporarySubscription(threadID);
    throw;
  }

  ChatThreadLiveSettings settings;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    ThreadState& state = self->threadState(threadID, folder);
    const auto threadSettings = answer.value.find("threadSettings");
    const Json& source =
        threadSettings != answer.value.end() && threadSettings->is_object() ? *threadSettings : answer.value;
    state.settings = CodexAnswerReaders::parseLiveSettings(source, state.settings, folder, state.ownerKind);
    // What the device asked for wins over what the answer leaves out.
    CodexAnswerReaders::applyConfigEdit(edit, state.settings);
    settings = state.settings;
    self->emit(SettingsUpdated{threadID, settings});
  }
  if (const auto self = weak.lock(); self && resumedHere)
    self->subscriptions_->releaseTemporarySubscription(threadID);
  co_return settings;
}

Task<std::optional<CodexModelConfig::Loaded>> HostCodexBroker::loadModelConfig(std::optional<CodexConfigEdit> edit) {
  std::shared_ptr<CodexRPCTransport> transport = co_await ensureConnection();
  if (!transport->isShared()) co_return std::nullopt;
  auto writeSent = std::make_shared<bool>(false);
  CodexModelConfig::Call call = [transport, writeSent](std::string method, RPCObject params) {
    if (method == "config/batchWrite") *writeSent = true;
    return transport->call(std::move(method), std::move(params));
  };
  std::optional<CodexModelConfig::Loaded> loaded;
  // Once the write went out its answer may be lost while the file changed:
  // a caller must not write the edit again.
  try {
    loaded = co_await CodexModelConfig::load(std::move(call), CodexSharedServerPaths::userHomeFolder(), std::move(edit));
  } catch (const StudioModelConfigError&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const StudioCLIError& e) {
    if (!*writeSent) throw;
    throw StudioModelConfigWriteUnconfirmed(e.message());
  } catch (const std::exception& e) {
    if (!*writeSent) throw;
    throw StudioModelConfigWriteUnconfirmed(e.what());
  }
  co_return loaded;
}

}  // namespace hx
