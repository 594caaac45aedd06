#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/catalog_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_timeline.h"
#include "core/chat/terminal_session_state.h"
#include "core/codec/uuid.h"
#include "core/protocol/computer_wording.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/viewer/gamepad_mapping_page_model.h"

namespace hx {

// One paired computer as the list shows it.
struct ComputerRow {
  std::string id;
  std::string name;
  // "Paired", the last refusal of a reach, or the text of a record that
  // cannot be read.
  std::string state;
  // False when its credentials cannot be read: it can only be forgotten.
  bool readable = true;
  // Its latest chat kept on this device: the draft or the last message.
  std::optional<HostChatPreview> chatPreview;
  friend bool operator==(const ComputerRow&, const ComputerRow&) = default;
};

// The pairing dialog's side of the model.
struct PairingState {
  bool busy = false;
  // Why the last attempt failed; nothing while busy or after a success.
  std::optional<std::string> refusal;
  // The computer the last attempt paired with.
  std::optional<std::string> pairedID;
  friend bool operator==(const PairingState&, const PairingState&) = default;
};

// A computer whose desktop a viewer shows, its status line, whether it
// offers its terminal, the unlock prompt and the lock button, and the
// viewer's controller page.
struct ViewerState {
  std::string id;
  std::string status;
  bool terminal = false;
  bool unlockPrompt = false;
  bool lockButton = false;
  std::optional<GamepadPageState> gamepad;
  friend bool operator==(const ViewerState&, const ViewerState&) = default;
};

// The chat's sheet of projects and threads to synchronise, as the chat
// client holds it.
struct SyncSelectionState {
  bool shown = false;
  // The first synchronisation with the computer, not a later change.
  bool initial = false;
  std::vector<CatalogProjectNode> nodes;
  // The choice saved before, which the sheet starts from.
  std::set<std::string> syncedProjectIDs;
  std::set<std::string> excludedThreadIDs;
  // Present while a synchronisation runs.
  std::optional<std::string> progress;
  int completed = 0;
  int total = 0;
  std::optional<std::string> error;
  // The computer's whole catalog came (nodes may still be none), and the
  // computer has no Codex to list projects with.
  bool loaded = false;
  bool codexMissing = false;
  friend bool operator==(const SyncSelectionState&, const SyncSelectionState&) = default;
};

// One shell window of the chat on the computer.
struct ShellWindowState {
  Uuid id;
  int number = 0;
  std::string hostLabel;
  std::string cwd;
  std::vector<TerminalEntry> entries;
  // What the loop put on the command line: a command of the history, or
  // nothing after a run.
  std::string draft;
  friend bool operator==(const ShellWindowState&, const ShellWindowState&) = default;
};

// The chat with the chosen computer.
struct ChatSnapshot {
  // The chosen computer; none before a choice and after it was forgotten.
  std::optional<std::string> computerID;
  std::string status{ComputerWording::chooseOne};
  std::optional<std::string> notice;
  bool ready = false;
  // The selected chat has a workspace and the computer its git tools.
  bool gitAvailable = false;
  // The computer said it has no Codex to run.
  bool codexMissing = false;
  SyncSelectionState sync;
  // The side bar: the chats grouped by project, as the chat client orders them.
  std::vector<ProjectSessionGroup> groups;
  bool allCollapsed = false;
  // The archived threads and whether they are being asked for.
  std::vector<ArchivedThreadSummary> archived;
  bool loadingArchived = false;
  // The threads of the project whose list was asked for.
  std::optional<std::string> threadsProject;
  std::vector<ChatChoice> threads;
  // The shell windows, the front-most last.
  std::vector<ShellWindowState> shells;
  // The current call, if any, and the state its controls show.
  std::optional<Uuid> callID;
  std::string callState;
  // The selected chat's lines, approval bar and composer controls.
  ChatConversationState conversation;
  friend bool operator==(const ChatSnapshot&, const ChatSnapshot&) = default;
};

// What the remote program publishes to its views, as one value.
struct RemoteSnapshot {
  // The chosen computer's row shows the chat's status as its state.
  std::vector<ComputerRow> computers;
  // The open viewers, in the order they were opened.
  std::vector<ViewerState> viewers;
  PairingState pairing;
  ChatSnapshot chat;
  // Why the list itself cannot be read; nothing when it can.
  std::optional<std::string> error;
  friend bool operator==(const RemoteSnapshot&, const RemoteSnapshot&) = default;
};

}  // namespace hx
