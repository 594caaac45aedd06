#pragma once

// The rules of HalvixRemote's windows, free of any toolkit: what the computer
// list draws for a snapshot, what the pairing dialog shows, the texts of
// "Forget", and the chat window's.

#include <optional>
#include <string>
#include <vector>

#include "remote/app/remote_snapshot.h"

namespace hx {

struct ComputerListView {
  struct Row {
    std::string id;
    std::string name;
    std::string state;
    // False: it can only be forgotten.
    bool readable = true;
    // The line under the computer: its latest chat on this device.
    std::optional<std::string> preview;
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::vector<Row> rows;
  // Shown instead of the rows: the list's error, or what to do with none.
  std::optional<std::string> note;
  friend bool operator==(const ComputerListView&, const ComputerListView&) = default;
};

struct PairingDialogView {
  bool busy = false;
  // The refusal of the last attempt, shown under the field.
  std::optional<std::string> refusal;
  // The last attempt paired: the dialog closes.
  bool done = false;
  friend bool operator==(const PairingDialogView&, const PairingDialogView&) = default;
};

// The chat window: the chosen computer's chat.
// The chat's call controls: the call's state, and whether the person can
// place a call or hang one up.
struct ChatCallView {
  std::string state;
  bool canDial = false;
  bool canHangUp = false;
  friend bool operator==(const ChatCallView&, const ChatCallView&) = default;
};

struct ChatWindowView {
  std::string title;
  // The connection's status line.
  std::string status;
  // A message for the person, shown under the status.
  std::optional<std::string> notice;
  // Files can be picked for the chat while its channel is open.
  bool canAttach = false;
  ChatCallView call;
  friend bool operator==(const ChatWindowView&, const ChatWindowView&) = default;
};

namespace RemoteViews {

inline constexpr const char* kWindowTitle = "Halvix Remote";
inline constexpr const char* kPairButton = "Pair a computer…";
inline constexpr const char* kForgetButton = "Forget";
inline constexpr const char* kViewButton = "View desktop";
inline constexpr const char* kOpenChatButton = "Open Chat";
inline constexpr const char* kAttachFilesButton = "Attach Files…";
inline constexpr const char* kChatTitle = "Chat";
inline constexpr const char* kCallButton = "Call";
inline constexpr const char* kHangUpButton = "Hang Up";
inline constexpr const char* kGitNeedsConnection = "Connect to the computer to use Git.";
inline constexpr const char* kGitNeedsChat = "Choose a project chat to use Git.";
inline constexpr const char* kNoComputers =
    "No paired computers. Pair one with the code or link it shows.";

inline constexpr const char* kDialogTitle = "Pair a computer";
inline constexpr const char* kDialogPrompt = "Enter the code or the link your computer shows.";
inline constexpr const char* kFieldPlaceholder = "Code or link";
inline constexpr const char* kBusy = "Pairing…";
inline constexpr const char* kPairAction = "Pair";
inline constexpr const char* kCancelAction = "Cancel";

ComputerListView computerList(const RemoteSnapshot& snapshot);
// A chat preview on one line: "Draft: …", "You: …" (with " · Sending" until
// the computer has it), or the reply as it is.
std::string chatPreviewText(const HostChatPreview& preview);
// `waiting`: the dialog sent an attempt and waits for its end.
PairingDialogView pairingDialog(const PairingState& pairing, bool waiting);
// "Pair" takes a text with something besides white space, while not busy.
bool canSubmit(const std::string& text, bool busy);

// The confirmation "Forget" asks for.
struct ForgetConfirmation {
  std::string title;
  std::string message;
  std::string confirm;
};
ForgetConfirmation forgetConfirmation(const ComputerListView::Row& row);

// "Chat", with the chosen computer's name: "Chat — Studio".
ChatWindowView chatWindow(const RemoteSnapshot& snapshot);
// Why the chat window's "Git" is disabled; nothing while it is enabled.
std::optional<std::string> gitHint(const ChatSnapshot& chat);

}  // namespace RemoteViews
}  // namespace hx
