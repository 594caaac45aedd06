#pragma once

// What the shell windows of HalvixRemote ask of the chat, on the model's
// loop. The windows name their terminal window by its id; a window the chat
// no longer lists is ignored.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/terminal_session_state.h"
#include "core/codec/uuid.h"
#include "remote/app/remote_snapshot.h"

namespace hx {

class ProjectChatClient;

namespace ShellWindowActions {

// The windows as the snapshot carries them, in the chat's order.
std::vector<ShellWindowState> states(
    const std::vector<std::shared_ptr<TerminalSessionState>>& windows);

// The window opened, or re-used on a computer with one shell; none while
// the computer cannot be reached.
std::optional<Uuid> open(ProjectChatClient& chat, const std::string& label);
// Runs the command line, which leaves the history and empties the draft.
void run(ProjectChatClient& chat, const Uuid& window, const std::string& command);
// One step through the window's commands: `older` from the newest towards
// the oldest, which it stays at; the other way past the newest back to an
// empty line.
void stepHistory(ProjectChatClient& chat, const Uuid& window, bool older);
void stepHistory(TerminalSessionState& window, bool older);
void interrupt(ProjectChatClient& chat, const Uuid& window);
void bringToFront(ProjectChatClient& chat, const Uuid& window);
void close(ProjectChatClient& chat, const Uuid& window);

}  // namespace ShellWindowActions
}  // namespace hx
