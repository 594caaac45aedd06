#include "remote/app/shell_window_actions.h"

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx::ShellWindowActions {

namespace {

std::shared_ptr<TerminalSessionState> listed(const ProjectChatClient& chat, const Uuid& id) {
  const auto& windows = chat.terminalWindows.get();
  const auto found = std::ranges::find_if(
      windows, [&](const std::shared_ptr<TerminalSessionState>& w) { return w->id() == id; });
  return found == windows.end() ? nullptr : *found;
}

}  // namespace

std::vector<ShellWindowState> states(
    const std::vector<std::shared_ptr<TerminalSessionState>>& windows) {
  std::vector<ShellWindowState> out;
  out.reserve(windows.size());
  for (const auto& window : windows) {
    out.push_back({.id = window->id(),
                   .number = window->number(),
                   .hostLabel = window->hostLabel(),
                   .cwd = window->cwd(),
                   .entries = window->entries(),
                   .draft = window->draft()});
  }
  return out;
}

std::optional<Uuid> open(ProjectChatClient& chat, const std::string& label) {
  const auto window = chat.terminals().open(label);
  return window ? std::optional(window->id()) : std::nullopt;
}

void run(ProjectChatClient& chat, const Uuid& id, const std::string& command) {
  const auto window = listed(chat, id);
  if (!window) return;
  window->setHistoryCursor(std::nullopt);
  window->setDraft("");
  chat.terminals().run(command, *window);
}

void stepHistory(ProjectChatClient& chat, const Uuid& id, bool older) {
  if (const auto window = listed(chat, id)) stepHistory(*window, older);
}

void stepHistory(TerminalSessionState& window, bool older) {
  const std::vector<std::string>& history = window.history();
  if (history.empty()) return;
  std::optional<std::size_t> cursor = window.historyCursor();
  if (cursor && *cursor >= history.size()) cursor.reset();
  std::optional<std::size_t> next;
  if (older) {
    next = cursor ? (*cursor == 0 ? 0 : *cursor - 1) : history.size() - 1;
  } else if (cursor && *cursor + 1 < history.size()) {
    next = *cursor + 1;
  } else if (!cursor) {
    return;
  }
  window.setHistoryCursor(next);
  window.setDraft(next ? history[*next] : std::string());
}

void interrupt(ProjectChatClient& chat, const Uuid& id) {
  if (const auto window = listed(chat, id)) chat.terminals().interrupt(*window);
}

void bringToFront(ProjectChatClient& chat, const Uuid& id) {
  if (const auto window = listed(chat, id)) chat.terminals().bringToFront(*window);
}

void close(ProjectChatClient& chat, const Uuid& id) {
  if (const auto window = listed(chat, id)) chat.terminals().close(*window);
}

}  // namespace hx::ShellWindowActions
