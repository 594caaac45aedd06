// Chat shells: one long-lived shell per device and terminal window, the
// folder a new one starts in, and each command's result back to the device.
// A shell runs whatever a paired device sends on its own chat channel; no
// room or workspace registration is asked for.

#include <utility>

#include "core/codec/unicode_text.h"
#include "core/protocol/computer_wording.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/computer_name.h"

namespace hx::chat {

namespace {

const Logger shellLog("project-chat");

// The name devices show for this computer.
std::string hostDisplayName() {
  return computerName().value_or(std::string(ComputerWording::fallbackName));
}

}  // namespace

std::string ProjectChatHost::abbreviateHomePath(const std::string& path, const std::filesystem::path& home) {
  const std::string homePath = home.string();
  if (path == homePath) return "~";
  // A folder whose name only begins like the home folder ("/home/anna"
  // beside "/home/ann") is not below it.
  if (!homePath.empty() && path.starts_with(homePath + "/")) return "~" + path.substr(homePath.size());
  return path;
}

std::filesystem::path ProjectChatHost::shellDirectory(const std::optional<std::string>& project) {
  // A failed read of Codex's projects keeps the catalog the devices see.
  reloadCatalogFromCodexState();
  if (project) {
    if (const auto it = catalog_.find(*project); it != catalog_.end()) return it->second.directory;
  }
  return CodexSharedServerPaths::userHomeFolder();
}

std::shared_ptr<StudioChatShell> ProjectChatHost::shell(const ShellKey& key, const std::optional<std::string>& project,
                                                        const std::optional<std::filesystem::path>& directory) {
  if (const auto it = shells_.find(key); it != shells_.end() && it->second) return it->second;
  const std::filesystem::path start = directory ? *directory : shellDirectory(project);
  auto made = std::make_shared<StudioChatShell>(loop_, start, shellHelper_);
  shells_[key] = made;
  return made;
}

void ProjectChatHost::openShell(const std::optional<std::string>& project, const ShellKey& key,
                                const std::optional<std::filesystem::path>& folder) {
  ChatPacket state{.kind = "shellState"};
  state.text = hostDisplayName();
  state.terminalID = key.window;
  try {
    const std::shared_ptr<StudioChatShell> found = shell(key, project, folder);
    state.cwd = abbreviateHomePath(found->currentDirectory().string(), CodexSharedServerPaths::userHomeFolder());
  } catch (const std::exception& error) {
    shellLog.warning("chat shell for " + key.device + " could not start: " + error.what());
    state.exitCode = 1;
  }
  send(state, key.device);
}

void ProjectChatHost::handleShellExec(const Uuid& request, const std::optional<std::string>& project,
                                      const std::string& text, const ShellKey& key) {
  const std::string command(Unicode::trimWhitespaceAndNewlines(text));
  if (command.empty() || command.size() > maxShellCommandBytes) return;
  std::shared_ptr<StudioChatShell> found;
  try {
    found = shell(key, project, std::nullopt);
  } catch (const std::exception& error) {
    ChatPacket failed{.kind = "shellOutput", .request = request};
    failed.text = std::string("Couldn't open terminal: ") + error.what();
    failed.exitCode = 1;
    failed.terminalID = key.window;
    send(failed, key.device);
    return;
  }
  found->run(command, [weak = weak_from_this(), shell = std::weak_ptr<StudioChatShell>(found), key,
                       request](StudioChatShell::Result result) {
    if (auto self = weak.lock()) self->forwardShellOutput(shell, key, request, result);
  });
}

void ProjectChatHost::forwardShellOutput(const std::weak_ptr<StudioChatShell>& shell, const ShellKey& key,
                                         const Uuid& request, const StudioChatShell::Result& result) {
  const std::shared_ptr<StudioChatShell> current = shell.lock();
  const auto it = shells_.find(key);
  // Output of a shell closed, reset or replaced meanwhile is nobody's.
  if (!current || it == shells_.end() || it->second != current) return;
  // Without its marker the command ended with the shell: the next command
  // of the window starts a new one.
  if (!result.completed || current->closed()) shells_.erase(it);

  ChatPacket output{.kind = "shellOutput", .request = request};
  output.text = result.output;
  output.exitCode = result.status;
  output.cwd = abbreviateHomePath(result.directory, CodexSharedServerPaths::userHomeFolder());
  output.terminalID = key.window;
  // A window's output waits for its device; without windows it is sent once.
  if (key.window) {
    deliverReliably(output, key.device);
  } else {
    send(output, key.device);
  }
}

}  // namespace hx::chat
