#include "remote/chatviews/chat_composer_controls_bar.h"

#include <utility>

#include "core/chat/codex_model_config.h"

namespace hx {
namespace {

using Item = ChatComposerMenuItem;

bool isFullAccess(const std::optional<std::string>& id) {
  return CodexAccessConfig::canonicalAccessID(id) == ChatComposerControlsBar::fullAccess;
}

Item header(std::string text) {
  return {.kind = Item::Kind::header, .text = std::move(text), .enabled = false};
}

Item divider() { return {.kind = Item::Kind::divider, .enabled = false}; }

Item row(std::string text, bool checked, Item::Action action, std::string value,
         bool enabled = true) {
  return {.text = std::move(text),
          .checked = checked,
          .enabled = enabled,
          .action = action,
          .value = std::move(value)};
}

}  // namespace

std::shared_ptr<ChatComposerControlsBar> ChatComposerControlsBar::create(Fields fields) {
  std::shared_ptr<ChatComposerControlsBar> bar(new ChatComposerControlsBar(std::move(fields)));
  bar->observation_ = bar->fields_.chat->observe([weak = bar->weak_from_this()] {
    if (const auto self = weak.lock()) self->changed();
  });
  return bar;
}

ChatComposerControlsBar::ChatComposerControlsBar(Fields fields) : fields_(std::move(fields)) {}

ChatComposerControlsState ChatComposerControlsBar::state(ColorScheme scheme) const {
  const ChatViewClient& chat = *fields_.chat;
  const bool ready = chat.ready();
  const bool settings = static_cast<bool>(fields_.onOpenModelSettings);
  const ViewColor secondary = roleColor(ColorRole::secondary, scheme);
  const ViewColor orange = roleColor(ColorRole::orange, scheme);
  const ViewColor fill = roleColor(ColorRole::primary, scheme).withOpacity(0.065);
  const auto chip = [&](std::string symbol, std::string title, ViewColor foreground) {
    return ChatComposerChip{.symbol = std::move(symbol),
                            .title = std::move(title),
                            .foreground = foreground,
                            .fill = fill,
                            .enabled = ready};
  };
  const CodexModelConfigSummary config = chat.modelConfig();
  ChatComposerControlsState state;

  state.model = chip("cpu", chat.currentModelLabel(), secondary);
  const auto modelID = chat.effectiveModelID();
  for (const CodexModelOption& option : config.availableModels) {
    state.model.menu.push_back(
        row(option.displayName, modelID == option.id, Item::Action::selectModel, option.id));
  }
  if (settings) {
    if (!config.availableModels.empty()) state.model.menu.push_back(divider());
    Item all = row("All Model Settings…", false, Item::Action::openSettings, "");
    all.symbol = "slider.horizontal.3";
    state.model.menu.push_back(std::move(all));
  }

  const auto effort = chat.effectiveEffort();
  state.effort = chip("brain", CodexModelOption::shortEffortLabel(effort.value_or("")), secondary);
  for (const std::string& id : chat.availableEfforts()) {
    state.effort.menu.push_back(
        row(CodexModelOption::effortLabel(id), effort == id, Item::Action::setEffort, id));
  }

  const auto access = chat.effectiveAccess();
  const auto policy = chat.effectiveApprovalPolicy();
  state.access = chip("lock.shield", codexSettingLabel(access) + " · " + codexSettingLabel(policy),
                      isFullAccess(access) ? orange : secondary);
  std::vector<CodexAccessConfig::Profile> profiles;
  std::vector<std::string> policies;
  if (config.access) {
    profiles = config.access->profiles;
    policies = config.access->approvals;
  }
  if (profiles.empty()) {
    for (const auto id : CodexAccessConfig::defaultAccessIDs)
      profiles.push_back({.id = std::string(id), .allowed = true});
  }
  if (policies.empty()) {
    for (const auto id : CodexAccessConfig::defaultApprovalPolicies) policies.emplace_back(id);
  }
  state.access.menu.push_back(header("Access"));
  for (const auto& profile : profiles) {
    state.access.menu.push_back(row(codexSettingLabel(profile.id), access == profile.id,
                                    Item::Action::setAccess, profile.id, profile.allowed));
  }
  state.access.menu.push_back(header("Approval Policy"));
  for (const std::string& id : policies) {
    state.access.menu.push_back(
        row(codexSettingLabel(id), policy == id, Item::Action::setApprovalPolicy, id));
  }
  if (settings) {
    state.access.menu.push_back(divider());
    Item defaults = row("Configure Global & Chat Defaults…", false, Item::Action::openSettings, "");
    defaults.symbol = "gearshape";
    state.access.menu.push_back(std::move(defaults));
  }

  state.plan = chip("list.bullet.clipboard", "Plan", secondary);
  state.plan.hasMenu = false;
  if (chat.isPlanMode()) {
    state.plan.foreground = fields_.accentColor;
    state.plan.fill = fields_.accentColor.withOpacity(0.14);
    state.plan.border = fields_.accentColor.withOpacity(0.35);
  }

  if (const auto room = chat.room()) {
    const auto all = chat.roomSettings();
    const auto found = all.find(*room);
    if (found != all.end()) {
      if (const auto percent = found->second.contextUsagePercent()) {
        ChatComposerChip gauge =
            chip("gauge.with.dots.needle.50percent", std::to_string(*percent) + "% ctx",
                 *percent >= 80 ? orange : secondary);
        gauge.menu.push_back(
            header(fields_.numbers.integer(*found->second.contextTokensUsed) + " / " +
                   fields_.numbers.integer(*found->second.modelContextWindow) + " tokens"));
        Item compact = row("Compact Context", false, Item::Action::compact, "");
        compact.symbol = "arrow.down.right.and.arrow.up.left";
        gauge.menu.push_back(std::move(compact));
        state.gauge = std::move(gauge);
      }
    }
  }
  state.confirmingFullAccess = confirmFullAccess_;
  return state;
}

void ChatComposerControlsBar::choose(const ChatComposerMenuItem& item) {
  ChatViewClient& chat = *fields_.chat;
  if (item.kind != Item::Kind::row || !item.enabled) return;
  if (item.action == Item::Action::openSettings) {
    if (fields_.onOpenModelSettings) fields_.onOpenModelSettings();
    return;
  }
  if (!chat.ready()) return;
  switch (item.action) {
    case Item::Action::selectModel:
      return chat.selectModel(item.value);
    case Item::Action::setEffort:
      return chat.setEffort(item.value);
    case Item::Action::setAccess:
      if (isFullAccess(item.value)) {
        confirmFullAccess_ = true;
        return changed();
      }
      return chat.setAccess(item.value);
    case Item::Action::setApprovalPolicy:
      return chat.setApprovalPolicy(item.value);
    case Item::Action::compact:
      return chat.sendSlashAction({.command = ChatSlashActionRequest::Command::compact});
    case Item::Action::none:
    case Item::Action::openSettings:
      return;
  }
}

void ChatComposerControlsBar::pressPlan() {
  if (fields_.chat->ready()) fields_.chat->setPlanMode(!fields_.chat->isPlanMode());
}

void ChatComposerControlsBar::answerFullAccess(bool allow) {
  if (!confirmFullAccess_) return;
  confirmFullAccess_ = false;
  if (allow) fields_.chat->setAccess(std::string(fullAccess));
  changed();
}

void ChatComposerControlsBar::changed() {
  if (onChange) onChange();
}

}  // namespace hx
