#include "remote/chatviews/codex_model_settings_view.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error_text.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/cancel.h"

namespace hx {
namespace {

std::string orEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

// A reading that failed: nothing was saved, whatever the computer's answer
// begins with; a computer without Codex says what to install.
std::string readingFailure(std::string text) {
  if (text.find(ComputerWording::codexNotFound) != std::string::npos) return std::string(ComputerWording::codexMissing);
  if (text.starts_with(ComputerWording::settingsNotSaved)) {
    return std::string(CodexModelSettingsView::notRead) + text.substr(ComputerWording::settingsNotSaved.size());
  }
  return text;
}

// The first present value.
std::string firstOf(std::initializer_list<const std::optional<std::string>*> values) {
  for (const auto* value : values) {
    if (*value) return **value;
  }
  return "";
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void choose(CodexSettingsPicker& picker, const std::string& value) {
  const auto found = std::ranges::find(picker.rows, value, &CodexSettingsPickerRow::tag);
  if (found != picker.rows.end())
    picker.chosen = static_cast<std::size_t>(found - picker.rows.begin());
}

std::optional<std::string> presentUnlessEmpty(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<CodexModelSettingsView> CodexModelSettingsView::create(
    EventLoop& loop, std::shared_ptr<ChatViewClient> chat) {
  return std::shared_ptr<CodexModelSettingsView>(new CodexModelSettingsView(loop, std::move(chat)));
}

CodexModelSettingsView::CodexModelSettingsView(EventLoop& loop,
                                               std::shared_ptr<ChatViewClient> chat)
    : loop_(loop), chat_(std::move(chat)) {}

CodexModelSettingsView::~CodexModelSettingsView() { load_.cancel(); }

void CodexModelSettingsView::changed() {
  if (onChange) onChange();
}

bool CodexModelSettingsView::canScopeToThread() const {
  return chat_->room().has_value() && chat_->supportsWorkspaceTools();
}

std::optional<CodexModelOption> CodexModelSettingsView::selectedModelOption() const {
  if (!config_) return std::nullopt;
  const auto& models = config_->availableModels;
  const auto found = std::ranges::find(models, model_, &CodexModelOption::id);
  if (found == models.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> CodexModelSettingsView::supportedEffort() const {
  const auto option = selectedModelOption();
  if (!option || std::ranges::find(option->efforts, effort_) == option->efforts.end())
    return std::nullopt;
  return effort_;
}

CodexModelSettingsView::Baseline CodexModelSettingsView::baseline(
    const CodexModelConfigSummary& summary, bool thread) const {
  const std::optional<std::string> model = summary.effectiveModelID();
  const std::optional<std::string> effort = summary.effectiveEffort();
  const std::optional<std::string> selected =
      summary.access ? summary.access->selected : std::nullopt;
  const std::optional<std::string> approval =
      summary.access ? summary.access->approval : std::nullopt;
  const std::optional<ChatThreadLiveSettings> live =
      thread ? chat_->currentThreadSettings() : std::nullopt;
  if (!live) {
    return {.model = orEmpty(model),
            .effort = orEmpty(effort),
            .approval = orEmpty(approval),
            .access = orEmpty(selected),
            .planMode = thread ? std::optional(false) : std::nullopt};
  }
  return {.model = firstOf({&live->model, &model}),
          .effort = firstOf({&live->effort, &effort}),
          .approval = firstOf({&live->approvalPolicy, &approval}),
          .access = firstOf({&live->permissionsProfile, &live->sandboxMode, &selected}),
          .planMode = live->isPlanMode()};
}

bool CodexModelSettingsView::hasChanges() const {
  if (!config_) return false;
  const Baseline base = baseline(*config_, threadScope());
  return model_ != base.model || effort_ != base.effort || approval_ != base.approval ||
         access_ != base.access || (base.planMode && planMode_ != *base.planMode);
}

void CodexModelSettingsView::applyConfig(const CodexModelConfigSummary& summary) {
  // The first fill keeps an effort its model lacks: the person sees that no
  // offered effort is chosen and picks one.
  const bool refill = config_.has_value();
  config_ = summary;
  const Baseline fill = baseline(summary, threadScope());
  const std::string before = std::exchange(model_, fill.model);
  effort_ = fill.effort;
  access_ = fill.access;
  approval_ = fill.approval;
  planMode_ = fill.planMode.value_or(false);
  if (refill && model_ != before) syncEffortToModel();
  conflict_ = false;
  errorMessage_.reset();
}

void CodexModelSettingsView::syncEffortToModel() {
  const auto option = selectedModelOption();
  if (!option || std::ranges::find(option->efforts, effort_) != option->efforts.end()) return;
  if (!option->defaultEffort.empty()) {
    effort_ = option->defaultEffort;
  } else {
    effort_ = option->efforts.empty() ? "" : option->efforts.front();
  }
}

void CodexModelSettingsView::setScopeToThread(bool value) {
  if (scopeToThread_ == value) return;
  scopeToThread_ = value;
  // Only while its picker is shown does the scope refill the form: without
  // it the sheet stays in global scope whatever was chosen.
  if (canScopeToThread() && config_) applyConfig(*config_);
}

void CodexModelSettingsView::setModel(std::string value) {
  if (model_ == value) return;
  model_ = std::move(value);
  if (config_) syncEffortToModel();
}

CodexModelSettingsForm CodexModelSettingsView::form() const {
  CodexModelSettingsForm form;
  form.offline = !chat_->ready();
  const bool thread = threadScope();
  if (canScopeToThread()) form.scopeToThread = scopeToThread_;
  if (config_) {
    CodexModelSettingsForm::Sections sections;
    CodexModelSettingsForm::Summary& summary = sections.summary;
    summary.header = std::string(thread ? thisChat : allChats);
    const CodexModelConfigSummary current = chat_->modelConfig();
    const auto live = thread ? chat_->currentThreadSettings() : std::nullopt;
    if (live && live->model && !live->model->empty()) {
      summary.text = *live->model + " · " +
                     (live->effort ? CodexModelOption::shortEffortLabel(*live->effort) : "Default");
      if (live->cwd && !live->cwd->empty()) summary.folder = live->cwd;
    } else {
      summary.text = current.detailedLabel();
    }
    if (current.access) {
      summary.access = codexSettingLabel(current.access->selected) + " · " +
                       codexSettingLabel(current.access->approval);
    }

    const auto option = selectedModelOption();
    sections.model.label = std::string(modelLabel);
    if (!option) {
      sections.model.rows.push_back(
          {.text = model_.empty() ? std::string(chooseModelText) : model_, .tag = model_});
    }
    for (const CodexModelOption& each : config_->availableModels)
      sections.model.rows.push_back({.text = each.displayName, .tag = each.id});
    choose(sections.model, model_);
    if (option && !option->efforts.empty()) {
      CodexSettingsPicker effort{.label = std::string(effortLabel)};
      for (const std::string& id : option->efforts)
        effort.rows.push_back({.text = CodexModelOption::effortLabel(id), .tag = id});
      choose(effort, effort_);
      sections.effort = std::move(effort);
    }
    if (thread) sections.planMode = planMode_;
    sections.modelFooter = std::string(thread ? threadFooter : globalFooter);

    if (config_->access && chat_->supportsWorkspaceTools()) {
      const CodexAccessConfig& settings = *config_->access;
      CodexModelSettingsForm::Access section;
      section.access.label = std::string(accessLabel);
      const auto profile =
          std::ranges::find(settings.profiles, access_, &CodexAccessConfig::Profile::id);
      if (profile == settings.profiles.end()) {
        section.access.rows.push_back(
            {.text = codexSettingLabel(settings.selected), .tag = orEmpty(settings.selected)});
      } else {
        section.description = profile->description;
      }
      for (const CodexAccessConfig::Profile& each : settings.profiles) {
        section.access.rows.push_back(
            {.text = codexSettingLabel(each.id), .tag = each.id, .enabled = each.allowed});
      }
      choose(section.access, access_);
      section.approvals.label = std::string(approvalsLabel);
      if (std::ranges::find(settings.approvals, approval_) == settings.approvals.end()) {
        section.approvals.rows.push_back(
            {.text = codexSettingLabel(settings.approval), .tag = orEmpty(settings.approval)});
      }
      for (const std::string& id : settings.approvals)
        section.approvals.rows.push_back({.text = codexSettingLabel(id), .tag = id});
      choose(section.approvals, approval_);
      sections.access = std::move(section);
    }
    form.sections = std::move(sections);
    form.conflict = conflict_;
  }
  form.progress = busy_;
  form.error = errorMessage_;
  form.rowsEnabled = !busy_;
  const auto option = selectedModelOption();
  const bool effortSettled = !option || option->efforts.empty() || supportedEffort().has_value();
  form.saveEnabled = chat_->ready() && !busy_ && hasChanges() && !conflict_ && effortSettled;
  form.confirmFullAccess = confirmFullAccess_;
  return form;
}

CodexModelSettingsView::SaveRequest CodexModelSettingsView::saveRequest(
    const CodexModelConfigSummary& snapshot) const {
  const bool listed = selectedModelOption().has_value();
  if (threadScope()) {
    return {.edit = CodexConfigEdit{.model = listed ? std::optional(model_) : std::nullopt,
                                    .effort = supportedEffort(),
                                    .access = presentUnlessEmpty(access_),
                                    .approval = presentUnlessEmpty(approval_),
                                    .collaborationMode = planMode_ ? "plan" : "default",
                                    .threadScoped = true,
                                    .expectedVersion = snapshot.version}};
  }
  if (!chat_->supportsWorkspaceTools()) return {.model = model_, .effort = supportedEffort()};
  CodexConfigEdit edit{.expectedVersion = snapshot.version};
  const auto loadedModel = snapshot.effectiveModelID();
  const auto loadedEffort = snapshot.effectiveEffort();
  if (!loadedModel || model_ != *loadedModel) {
    if (listed) edit.model = model_;
    edit.effort = supportedEffort();
  } else if (!loadedEffort || effort_ != *loadedEffort) {
    edit.effort = supportedEffort();
  }
  const auto selected = snapshot.access ? snapshot.access->selected : std::nullopt;
  const auto approval = snapshot.access ? snapshot.access->approval : std::nullopt;
  if (access_ != orEmpty(selected)) edit.access = access_;
  if (approval_ != orEmpty(approval)) edit.approval = approval_;
  return {.edit = std::move(edit)};
}

void CodexModelSettingsView::chooseScope(bool thisChat) {
  if (!canScopeToThread()) return;
  setScopeToThread(thisChat);
  changed();
}

void CodexModelSettingsView::chooseModel(const std::string& id) {
  const CodexModelSettingsForm shown = form();
  if (!shown.sections) return;
  const auto& rows = shown.sections->model.rows;
  if (std::ranges::find(rows, id, &CodexSettingsPickerRow::tag) == rows.end()) return;
  setModel(id);
  changed();
}

void CodexModelSettingsView::chooseEffort(const std::string& id) {
  const auto option = selectedModelOption();
  if (!option || std::ranges::find(option->efforts, id) == option->efforts.end()) return;
  effort_ = id;
  changed();
}

void CodexModelSettingsView::chooseAccess(const std::string& id) {
  const CodexModelSettingsForm shown = form();
  if (!shown.sections || !shown.sections->access) return;
  const auto& rows = shown.sections->access->access.rows;
  const auto row = std::ranges::find(rows, id, &CodexSettingsPickerRow::tag);
  if (row == rows.end() || !row->enabled) return;
  access_ = id;
  changed();
}

void CodexModelSettingsView::chooseApproval(const std::string& id) {
  const CodexModelSettingsForm shown = form();
  if (!shown.sections || !shown.sections->access) return;
  const auto& rows = shown.sections->access->approvals.rows;
  if (std::ranges::find(rows, id, &CodexSettingsPickerRow::tag) == rows.end()) return;
  approval_ = id;
  changed();
}

void CodexModelSettingsView::setPlanMode(bool on) {
  if (!threadScope() || !config_) return;
  planMode_ = on;
  changed();
}

void CodexModelSettingsView::saveTapped() {
  // Full access is asked for when it is new to what the save changes: the
  // chat's own access in "This chat" (a sandboxed chat gains it even when the
  // computer's default already has it), the computer's default otherwise.
  if (endsWith(access_, fullAccess)) {
    const std::string current = config_ ? baseline(*config_, threadScope()).access : std::string();
    if (access_ != current) {
      confirmFullAccess_ = true;
      changed();
      return;
    }
  }
  spawn(loop_, save(weak_from_this()), "model settings save");
}

void CodexModelSettingsView::answerFullAccess(bool allow) {
  if (!confirmFullAccess_) return;
  confirmFullAccess_ = false;
  changed();
  if (allow) spawn(loop_, save(weak_from_this()), "model settings save");
}

void CodexModelSettingsView::reload() {
  applyConfig(chat_->modelConfig());
  changed();
}

void CodexModelSettingsView::reloadAfterError() {
  // Not the shown sheet's keyed load: it runs to its end like a save.
  spawn(loop_, load(weak_from_this()), "model settings reload");
}

void CodexModelSettingsView::close() {
  disappear();
  closed_ = true;
  if (const auto close = dismiss) close();
}

void CodexModelSettingsView::appear() {
  if (observation_ || closed_) return;
  seenConfig_ = chat_->modelConfig();
  observation_ = chat_->observe([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->clientChanged();
  });
  startLoad();
}

void CodexModelSettingsView::disappear() {
  observation_.reset();
  load_.cancel();
  load_ = {};
}

std::optional<std::string> CodexModelSettingsView::loadKey() const {
  return chat_->connectionIdentity();
}

void CodexModelSettingsView::startLoad() {
  load_.cancel();
  loadKey_ = loadKey();
  load_ = spawn(loop_, load(weak_from_this()), "model settings load");
}

void CodexModelSettingsView::clientChanged() {
  if (loadKey() != loadKey_) startLoad();
  const CodexModelConfigSummary current = chat_->modelConfig();
  if (current != seenConfig_) {
    seenConfig_ = current;
    onModelConfigChange(current);
  }
  changed();
}

void CodexModelSettingsView::onModelConfigChange(const CodexModelConfigSummary& summary) {
  if (busy_ || config_ == summary) return;
  if (hasChanges()) {
    conflict_ = true;
  } else {
    applyConfig(summary);
  }
}

Task<void> CodexModelSettingsView::load(std::weak_ptr<CodexModelSettingsView> weak) {
  std::shared_ptr<CodexModelSettingsView> self = weak.lock();
  if (!self || self->closed_) co_return;
  const std::shared_ptr<ChatViewClient> chat = self->chat_;
  self->setScopeToThread(self->canScopeToThread());
  self->busy_ = true;
  self->applyConfig(chat->modelConfig());
  if (!chat->ready()) {
    const CancelToken token = co_await currentCancelToken();
    if (!token.cancelled()) self->busy_ = false;
    self->changed();
    co_return;
  }
  self->changed();
  self.reset();
  std::optional<CodexModelConfigSummary> reply;
  std::optional<std::string> failure;
  try {
    reply = co_await chat->requestModelConfig(std::nullopt, std::nullopt, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = errorText(std::current_exception(), "Reload and try again.");
  }
  const CancelToken token = co_await currentCancelToken();
  if (token.cancelled()) co_return;
  self = weak.lock();
  if (!self || self->closed_) co_return;
  if (reply) {
    self->applyConfig(*reply);
    if (reply->availableModels.empty()) self->errorMessage_ = std::string(noModels);
  } else {
    self->errorMessage_ = readingFailure(std::move(*failure));
  }
  self->busy_ = false;
  self->changed();
}

Task<void> CodexModelSettingsView::save(std::weak_ptr<CodexModelSettingsView> weak) {
  std::shared_ptr<CodexModelSettingsView> self = weak.lock();
  if (!self || self->closed_ || !self->config_) co_return;
  const CodexModelConfigSummary snapshot = *self->config_;
  const std::shared_ptr<ChatViewClient> chat = self->chat_;
  const bool thread = self->threadScope();
  self->busy_ = true;
  self->errorMessage_.reset();
  SaveRequest request = self->saveRequest(snapshot);
  self->changed();
  self.reset();
  std::optional<CodexModelConfigSummary> reply;
  std::optional<std::string> failure;
  try {
    reply = co_await chat->requestModelConfig(std::move(request.model), std::move(request.effort),
                                              std::move(request.edit));
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = errorText(std::current_exception(), "Reload and try again.");
  }
  if (reply) {
    chat->setToast(thread ? std::string(updatedToast)
                          : std::string(savedToast) + reply->compactLabel());
  }
  self = weak.lock();
  if (!self || self->closed_) co_return;
  if (reply) {
    self->close();
    self->busy_ = false;
    co_return;
  }
  if (snapshot != chat->modelConfig()) self->conflict_ = true;
  self->errorMessage_ = std::move(failure);
  self->busy_ = false;
  self->changed();
}

}  // namespace hx
