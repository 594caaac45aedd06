// The Codex model configuration: the settings sheet's reads and saves, which
// wait for the computer's answer, the selected chat's settings in effect
// with the composer's quick changes, shown at once and put back when the
// computer refuses them, and whether the computer has a Codex at all.

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "core/protocol/computer_wording.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// --- Requests that wait for the computer ------------------------------------------------

Task<CodexModelConfigSummary> ProjectChatClient::requestModelConfig(
    std::optional<std::string> model, std::optional<std::string> effort,
    std::optional<CodexConfigEdit> edit) {
  if (!ready.get()) throw ModelRequestError(kConnectToYourMac);
  if (supportsModelConfig_ == false) throw ModelRequestError(kUpdateHost);
  if (modelRequest_) throw ModelRequestError(kWaitingForYourMac);
  if (edit && !supportsWorkspaceTools.get()) throw ModelRequestError(kUpdateHost);
  ChatPacket packet{.kind = model || edit ? "modelConfigSet" : "modelConfigRead"};
  if (edit && edit->threadScoped == true) {
    packet.room = room.get();
    packet.project = project.get();
    packet.thread = thread.get();
  }
  packet.modelID = std::move(model);
  packet.reasoningEffort = std::move(effort);
  packet.configEdit = std::move(edit);
  Completion<CodexModelConfigSummary> reply;
  // The answer's thread settings belong to the chat asked about, not to
  // whichever is on screen when they come.
  modelRequest_ = ModelRequest{.id = packet.request, .reply = reply, .room = room.get()};
  sendPacket(packet);
  spawn(loop_, expireModelRequest(weak_from_this(), packet.request), "model request expiry");
  co_return co_await reply;
}

Task<void> ProjectChatClient::expireModelRequest(std::weak_ptr<ProjectChatClient> weak,
                                                 Uuid request) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kModelRequestTimeout);
  const auto client = weak.lock();
  if (!client || !client->modelRequest_ || client->modelRequest_->id != request) co_return;
  auto expired = std::exchange(client->modelRequest_, std::nullopt);
  expired->reply.fail(ModelRequestError(kReloadAndTryAgain));
}

bool ProjectChatClient::answerModelRequest(const ChatPacket& packet) {
  if (!modelRequest_ || modelRequest_->id != packet.request) return false;
  auto answered = std::exchange(modelRequest_, std::nullopt);
  if (packet.threadSettings && answered->room) {
    setRoomSettings(*answered->room, *packet.threadSettings, roomThreadID(*answered->room));
  }
  if (packet.modelConfig) {
    applyModelConfig(*packet.modelConfig, packet.configRevision);
    answered->reply.resolve(modelConfig.get());
  } else {
    answered->reply.fail(ModelRequestError(packet.text ? *packet.text : kMacDidNotRespond));
  }
  return true;
}

void ProjectChatClient::settleConfigEdit(const ChatPacket& packet) {
  const auto found = configEdits_.find(packet.request);
  if (found == configEdits_.end()) {
    if (packet.threadSettings && room.get()) {
      setRoomSettings(*room.get(), *packet.threadSettings, thread.get());
    }
    return;
  }
  const ConfigEdit edit = found->second;
  configEdits_.erase(found);
  if (packet.modelConfig) {
    if (packet.threadSettings) {
      setRoomSettings(edit.room, *packet.threadSettings, roomThreadID(edit.room));
    }
    return;
  }
  // Refused: the chat shows again what is in effect on the computer.
  roomSettings.modify([&](auto& all) {
    if (edit.before) {
      all.insert_or_assign(edit.room, *edit.before);
    } else {
      all.erase(edit.room);
    }
  });
  toast.set(packet.text ? *packet.text : std::string(kMacDidNotRespond));
}

void ProjectChatClient::probeCodex() {
  if (codexProbed_ || supportsModelConfig_ != true || !ready.get()) return;
  codexProbed_ = true;
  const ChatPacket read{.kind = "modelConfigRead"};
  codexProbe_ = read.request;
  sendPacket(read);
}

bool ProjectChatClient::answerCodexProbe(const ChatPacket& packet) {
  if (!codexProbe_ || *codexProbe_ != packet.request) return false;
  codexProbe_.reset();
  if (packet.modelConfig) applyModelConfig(*packet.modelConfig, packet.configRevision);
  return true;
}

void ProjectChatClient::noteCodexReport(const ChatPacket& packet) {
  if (packet.kind == "modelConfigResult" && packet.modelConfig) {
    codexMissing.set(false);
  } else if (packet.text && packet.text->find(ComputerWording::codexNotFound) != std::string::npos) {
    codexMissing.set(true);
  }
}

void ProjectChatClient::forgetConfigEdits(const Uuid& roomID) {
  std::erase_if(configEdits_, [&](const auto& entry) { return entry.second.room == roomID; });
}

// --- The selected chat's settings in effect ---------------------------------------------

std::optional<std::string> ProjectChatClient::effectiveModelID() const {
  const auto live = currentThreadSettings();
  if (live && present(live->model)) return live->model;
  return modelConfig->effectiveModelID();
}

std::optional<CodexModelOption> ProjectChatClient::currentModelOption() const {
  const auto id = effectiveModelID();
  if (!id) return modelConfig->selectedOption();
  const auto& models = modelConfig->availableModels;
  const auto found = std::ranges::find(models, *id, &CodexModelOption::id);
  if (found == models.end()) return std::nullopt;
  return *found;
}

std::string ProjectChatClient::currentModelLabel() const {
  if (const auto option = currentModelOption()) return option->shortDisplayName();
  if (const auto id = effectiveModelID()) return *id;
  return kModel;
}

std::vector<std::string> ProjectChatClient::availableEfforts() const {
  const auto option = currentModelOption();
  return option ? option->efforts : std::vector<std::string>{};
}

std::string ProjectChatClient::effectiveEffort() const {
  const auto live = currentThreadSettings();
  const auto option = currentModelOption();
  if (live && present(live->effort) && option &&
      std::ranges::find(option->efforts, *live->effort) != option->efforts.end()) {
    return *live->effort;
  }
  if (option && !option->defaultEffort.empty()) return option->defaultEffort;
  if (const auto configured = modelConfig->effectiveEffort()) return *configured;
  if (option && !option->efforts.empty()) return option->efforts.front();
  return kDefaultEffort;
}

std::string ProjectChatClient::effectiveAccess() const {
  const auto live = currentThreadSettings();
  if (live && present(live->permissionsProfile)) return *live->permissionsProfile;
  if (live && present(live->sandboxMode)) return *live->sandboxMode;
  const auto& access = modelConfig->access;
  if (access && access->selected) return *access->selected;
  return kDefaultAccess;
}

std::string ProjectChatClient::effectiveApprovalPolicy() const {
  const auto live = currentThreadSettings();
  if (live && present(live->approvalPolicy)) return *live->approvalPolicy;
  const auto& access = modelConfig->access;
  if (access && access->approval) return *access->approval;
  return kDefaultApprovalPolicy;
}

bool ProjectChatClient::isPlanMode() const {
  const auto live = currentThreadSettings();
  return live && live->isPlanMode();
}

// --- Quick changes of the selected chat -------------------------------------------------

void ProjectChatClient::selectModel(const std::string& id) {
  CodexConfigEdit edit{.model = id};
  const auto& models = modelConfig->availableModels;
  const auto option = std::ranges::find(models, id, &CodexModelOption::id);
  if (option != models.end() && !option->efforts.empty() &&
      std::ranges::find(option->efforts, effectiveEffort()) == option->efforts.end()) {
    edit.effort = option->defaultEffort.empty() ? option->efforts.front() : option->defaultEffort;
  }
  submitConfigEdit(edit);
}

void ProjectChatClient::setEffort(const std::string& effort) {
  submitConfigEdit({.effort = effort});
}

void ProjectChatClient::setAccess(const std::string& access) {
  submitConfigEdit({.access = access});
}

void ProjectChatClient::setApprovalPolicy(const std::string& policy) {
  submitConfigEdit({.approval = policy});
}

void ProjectChatClient::setPlanMode(bool plan) {
  submitConfigEdit({.collaborationMode = plan ? "plan" : "default"});
}

ChatThreadLiveSettings ProjectChatClient::configuredThreadSettings() const {
  const CodexModelConfigSummary& config = modelConfig.get();
  ChatThreadLiveSettings made{.threadID = thread.get(),
                              .model = config.effectiveModelID(),
                              .effort = config.effectiveEffort(),
                              .collaborationMode = "default",
                              .ownerKind = "ours"};
  if (config.access) {
    made.approvalPolicy = config.access->approval;
    made.sandboxMode = CodexAccessConfig::canonicalAccessID(config.access->selected);
    if (!made.sandboxMode) made.permissionsProfile = config.access->selected;
  }
  return made;
}

void ProjectChatClient::submitConfigEdit(CodexConfigEdit edit) {
  if (!room.get() || !ready.get()) return;
  const Uuid roomID = *room.get();
  edit.threadScoped = true;
  const auto before = currentThreadSettings();
  ChatThreadLiveSettings settings = before ? *before : configuredThreadSettings();
  if (edit.model) settings.model = edit.model;
  if (edit.effort) settings.effort = edit.effort;
  if (edit.approval) settings.approvalPolicy = edit.approval;
  if (edit.access) {
    if (const auto canonical = CodexAccessConfig::canonicalAccessID(edit.access)) {
      settings.sandboxMode = canonical;
      settings.permissionsProfile.reset();
    } else {
      settings.permissionsProfile = edit.access;
    }
  }
  if (edit.collaborationMode) {
    settings.collaborationMode =
        Unicode::lowercased(*edit.collaborationMode) == "plan" ? "plan" : "default";
  }
  roomSettings.modify([&](auto& all) { all.insert_or_assign(roomID, settings); });
  const ChatPacket packet{.kind = "modelConfigSet",
                          .room = roomID,
                          .project = project.get(),
                          .thread = thread.get(),
                          .configEdit = std::move(edit)};
  configEdits_.insert_or_assign(packet.request, ConfigEdit{.room = roomID, .before = before});
  sendPacket(packet);
}

}  // namespace hx
