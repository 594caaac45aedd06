// The Codex model configuration: the settings sheet's reads and saves, which
// wait for the computer's answer, the selected chat's settings in effect
// with the composer's quick changes, shown at once and put back when the
// computer refuses them, and whether the computer has a Codex at all.

#include "remote/chat/chat_model_settings.h"

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "core/protocol/computer_wording.h"

namespace hx {

namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

ChatModelSettings::ChatModelSettings(EventLoop& loop, Shown shown, Link link)
    : loop_(loop), shown_(shown), link_(std::move(link)) {}

std::optional<ChatThreadLiveSettings> ChatModelSettings::liveSettings() const {
  const auto room = link_.selected().room;
  if (!room) return std::nullopt;
  const auto found = shown_.roomSettings->find(*room);
  if (found == shown_.roomSettings->end()) return std::nullopt;
  return found->second;
}

// --- Requests that wait for the computer ------------------------------------------------

Task<CodexModelConfigSummary> ChatModelSettings::request(std::optional<std::string> model,
                                                         std::optional<std::string> effort,
                                                         std::optional<CodexConfigEdit> edit) {
  if (!link_.ready()) throw ChatRequestError(ChatRequestError::kConnectToYourMac);
  if (supports_ == false) throw ChatRequestError(ChatRequestError::kUpdateHost);
  if (request_) throw ChatRequestError(kWaitingForYourMac);
  if (edit && !link_.workspaceTools()) throw ChatRequestError(ChatRequestError::kUpdateHost);
  ChatPacket packet{.kind = model || edit ? "modelConfigSet" : "modelConfigRead"};
  const Chat chat = link_.selected();
  if (edit && edit->threadScoped == true) {
    packet.room = chat.room;
    packet.project = chat.project;
    packet.thread = chat.thread;
  }
  packet.modelID = std::move(model);
  packet.reasoningEffort = std::move(effort);
  packet.configEdit = std::move(edit);
  // The answer's thread settings belong to the chat asked about, not to
  // whichever is on screen when they come.
  const Completion<CodexModelConfigSummary> reply = awaitAnswer(packet.request, chat.room);
  link_.send(packet);
  spawn(loop_, expire(self_, packet.request), "model request expiry");
  co_return co_await reply;
}

Completion<CodexModelConfigSummary> ChatModelSettings::awaitAnswer(const Uuid& id,
                                                                   std::optional<Uuid> room) {
  const Completion<CodexModelConfigSummary> reply;
  request_ = Waiting{.id = id, .reply = reply, .room = room};
  return reply;
}

std::optional<Uuid> ChatModelSettings::waitingRequest() const {
  return request_ ? std::optional(request_->id) : std::nullopt;
}

Task<void> ChatModelSettings::expire(std::weak_ptr<ChatModelSettings*> weak, Uuid request) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kRequestTimeout);
  const auto self = weak.lock();
  if (!self) co_return;
  ChatModelSettings& settings = **self;
  if (!settings.request_ || settings.request_->id != request) co_return;
  auto expired = std::exchange(settings.request_, std::nullopt);
  expired->reply.fail(ChatRequestError(kReloadAndTryAgain));
}

void ChatModelSettings::failRequest() {
  supports_.reset();
  if (auto waiting = std::exchange(request_, std::nullopt)) {
    waiting->reply.fail(ChatRequestError(kReconnectAndTryAgain));
  }
}

void ChatModelSettings::resetSession() {
  revision_ = -1;
  edits_.clear();
}

void ChatModelSettings::resetProbe() {
  codexProbed_ = false;
  codexProbe_.reset();
}

void ChatModelSettings::apply(const CodexModelConfigSummary& config,
                              std::optional<std::int64_t> revision) {
  if (revision) {
    if (*revision < revision_) return;
    revision_ = *revision;
  }
  if (config == shown_.config.get()) return;
  shown_.config.set(config);
  if (link_.keep) link_.keep(config);
}

bool ChatModelSettings::answerRequest(const ChatPacket& packet) {
  if (!request_ || request_->id != packet.request) return false;
  auto answered = std::exchange(request_, std::nullopt);
  if (packet.threadSettings && answered->room) {
    link_.setRoomSettings(*answered->room, *packet.threadSettings,
                          link_.roomThread(*answered->room));
  }
  if (packet.modelConfig) {
    apply(*packet.modelConfig, packet.configRevision);
    answered->reply.resolve(shown_.config.get());
  } else {
    answered->reply.fail(ChatRequestError(packet.text ? *packet.text : kMacDidNotRespond));
  }
  return true;
}

void ChatModelSettings::settleEdit(const ChatPacket& packet) {
  const auto found = edits_.find(packet.request);
  if (found == edits_.end()) {
    const Chat chat = link_.selected();
    if (packet.threadSettings && chat.room) {
      link_.setRoomSettings(*chat.room, *packet.threadSettings, chat.thread);
    }
    return;
  }
  const Edit edit = found->second;
  edits_.erase(found);
  if (packet.modelConfig) {
    if (packet.threadSettings) {
      link_.setRoomSettings(edit.room, *packet.threadSettings, link_.roomThread(edit.room));
    }
    return;
  }
  // Refused: the chat shows again what is in effect on the computer.
  shown_.roomSettings.modify([&](auto& all) {
    if (edit.before) {
      all.insert_or_assign(edit.room, *edit.before);
    } else {
      all.erase(edit.room);
    }
  });
  shown_.toast.set(packet.text ? *packet.text : std::string(kMacDidNotRespond));
}

void ChatModelSettings::probeCodex() {
  if (codexProbed_ || supports_ != true || !link_.ready()) return;
  codexProbed_ = true;
  const ChatPacket read{.kind = "modelConfigRead"};
  codexProbe_ = read.request;
  link_.send(read);
}

bool ChatModelSettings::answerCodexProbe(const ChatPacket& packet) {
  if (!codexProbe_ || *codexProbe_ != packet.request) return false;
  codexProbe_.reset();
  if (packet.modelConfig) apply(*packet.modelConfig, packet.configRevision);
  return true;
}

void ChatModelSettings::noteCodexReport(const ChatPacket& packet) {
  if (packet.kind == "modelConfigResult" && packet.modelConfig) {
    shown_.codexMissing.set(false);
  } else if (packet.text &&
             packet.text->find(ComputerWording::codexNotFound) != std::string::npos) {
    shown_.codexMissing.set(true);
  }
}

void ChatModelSettings::forgetEdits(const Uuid& roomID) {
  std::erase_if(edits_, [&](const auto& entry) { return entry.second.room == roomID; });
}

// --- The selected chat's settings in effect ---------------------------------------------

std::optional<std::string> ChatModelSettings::effectiveModelID() const {
  const auto live = liveSettings();
  if (live && present(live->model)) return live->model;
  return shown_.config->effectiveModelID();
}

std::optional<CodexModelOption> ChatModelSettings::currentModelOption() const {
  const auto id = effectiveModelID();
  if (!id) return shown_.config->selectedOption();
  const auto& models = shown_.config->availableModels;
  const auto found = std::ranges::find(models, *id, &CodexModelOption::id);
  if (found == models.end()) return std::nullopt;
  return *found;
}

std::string ChatModelSettings::currentModelLabel() const {
  if (const auto option = currentModelOption()) return option->shortDisplayName();
  if (const auto id = effectiveModelID()) return *id;
  return kModel;
}

std::vector<std::string> ChatModelSettings::availableEfforts() const {
  const auto option = currentModelOption();
  return option ? option->efforts : std::vector<std::string>{};
}

std::string ChatModelSettings::effectiveEffort() const {
  const auto live = liveSettings();
  const auto option = currentModelOption();
  if (live && present(live->effort) && option &&
      std::ranges::find(option->efforts, *live->effort) != option->efforts.end()) {
    return *live->effort;
  }
  if (option && !option->defaultEffort.empty()) return option->defaultEffort;
  if (const auto configured = shown_.config->effectiveEffort()) return *configured;
  if (option && !option->efforts.empty()) return option->efforts.front();
  return kDefaultEffort;
}

std::string ChatModelSettings::effectiveAccess() const {
  const auto live = liveSettings();
  if (live && present(live->permissionsProfile)) return *live->permissionsProfile;
  if (live && present(live->sandboxMode)) return *live->sandboxMode;
  const auto& access = shown_.config->access;
  if (access && access->selected) return *access->selected;
  return kDefaultAccess;
}

std::string ChatModelSettings::effectiveApprovalPolicy() const {
  const auto live = liveSettings();
  if (live && present(live->approvalPolicy)) return *live->approvalPolicy;
  const auto& access = shown_.config->access;
  if (access && access->approval) return *access->approval;
  return kDefaultApprovalPolicy;
}

bool ChatModelSettings::isPlanMode() const {
  const auto live = liveSettings();
  return live && live->isPlanMode();
}

// --- Quick changes of the selected chat -------------------------------------------------

void ChatModelSettings::selectModel(const std::string& id) {
  CodexConfigEdit edit{.model = id};
  const auto& models = shown_.config->availableModels;
  const auto option = std::ranges::find(models, id, &CodexModelOption::id);
  if (option != models.end() && !option->efforts.empty() &&
      std::ranges::find(option->efforts, effectiveEffort()) == option->efforts.end()) {
    edit.effort = option->defaultEffort.empty() ? option->efforts.front() : option->defaultEffort;
  }
  submitEdit(edit);
}

void ChatModelSettings::setEffort(const std::string& effort) { submitEdit({.effort = effort}); }

void ChatModelSettings::setAccess(const std::string& access) { submitEdit({.access = access}); }

void ChatModelSettings::setApprovalPolicy(const std::string& policy) {
  submitEdit({.approval = policy});
}

void ChatModelSettings::setPlanMode(bool plan) {
  submitEdit({.collaborationMode = plan ? "plan" : "default"});
}

ChatThreadLiveSettings ChatModelSettings::configuredThreadSettings() const {
  const CodexModelConfigSummary& config = shown_.config.get();
  ChatThreadLiveSettings made{.threadID = link_.selected().thread,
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

void ChatModelSettings::submitEdit(CodexConfigEdit edit) {
  const Chat chat = link_.selected();
  if (!chat.room || !link_.ready()) return;
  const Uuid roomID = *chat.room;
  edit.threadScoped = true;
  const auto before = liveSettings();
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
  shown_.roomSettings.modify([&](auto& all) { all.insert_or_assign(roomID, settings); });
  const ChatPacket packet{.kind = "modelConfigSet",
                          .room = roomID,
                          .project = chat.project,
                          .thread = chat.thread,
                          .configEdit = std::move(edit)};
  edits_.insert_or_assign(packet.request, Edit{.room = roomID, .before = before});
  link_.send(packet);
}

}  // namespace hx
