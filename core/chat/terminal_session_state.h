#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/codec/uuid.h"

namespace hx {

// One command sent from a remote shell window, and what the host reported.
struct TerminalEntry {
  // Sent with the command; the host's reports name the entry by it.
  Uuid id;
  std::string command;
  // The window's working folder when the command was sent.
  std::string cwd;
  // As last reported, terminal escape sequences removed.
  std::string output;
  std::optional<std::int64_t> exitCode;
  bool running = false;
  WallTime date;
  friend bool operator==(const TerminalEntry&, const TerminalEntry&) = default;
};

// The text without terminal control sequences (CSI and OSC) and with CR LF as
// LF.
std::string stripTerminalEscapes(std::string_view text);

// The number of a new terminal window: one above the highest open one, 1 when
// none is open.
int nextTerminalWindowNumber(std::span<const int> openNumbers);

// The state of one remote shell window of the chat client. Lives on the model
// loop; `onWillChange` runs before each change of a published property
// (hostLabel, cwd, entries, draft) so that views can redraw after it.
class TerminalSessionState {
 public:
  static constexpr std::size_t historyLimit = 100;
  static constexpr std::size_t entryLimit = 200;
  static constexpr std::size_t commandByteLimit = 16000;

  TerminalSessionState(int number, std::string hostID, std::string hostLabel,
                       std::optional<std::string> project, WallTime now);

  const Uuid& id() const { return id_; }
  const std::string& hostID() const { return hostID_; }
  const std::optional<std::string>& project() const { return project_; }
  WallTime openedAt() const { return openedAt_; }
  int number() const { return number_; }

  const std::string& hostLabel() const { return hostLabel_; }
  void setHostLabel(std::string label);
  const std::string& cwd() const { return cwd_; }
  void setCwd(std::string cwd);
  const std::vector<TerminalEntry>& entries() const { return entries_; }
  const std::string& draft() const { return draft_; }
  void setDraft(std::string draft);

  // Not published: changing them notifies nobody.
  const std::vector<std::string>& history() const { return history_; }
  std::optional<std::size_t> historyCursor() const { return historyCursor_; }
  void setHistoryCursor(std::optional<std::size_t> cursor) { historyCursor_ = cursor; }

  bool hasRunningEntry() const;

  // The user sends a command. The text is trimmed; an empty one or one over
  // commandByteLimit bytes changes nothing. Otherwise it joins the history
  // (not twice in a row, at most historyLimit), "clear" or "cls" empties the
  // entries, and any other command becomes a running entry (at most
  // entryLimit kept) that is returned for sending to the host.
  std::optional<TerminalEntry> submit(std::string_view command, WallTime now);

  // The host reported a command's end ("shellOutput").
  void applyOutput(const Uuid& entryID, std::string_view cwd, std::string_view output,
                   std::optional<std::int64_t> exitCode);
  // The user interrupted the shell: every running entry ends as the shell's
  // own interrupt shows it, "^C" on a line of its own and status 130.
  void interrupt();
  // The host reported the shell's state ("shellState"); an exit status other
  // than 0 adds an entry saying the terminal is unavailable.
  void applyState(std::string_view cwd, std::string_view hostLabel,
                  std::optional<std::int64_t> exitCode, const Uuid& request, WallTime now);

  std::function<void()> onWillChange;

 private:
  void willChange() const {
    if (onWillChange) onWillChange();
  }

  Uuid id_ = Uuid::random();
  std::string hostID_;
  std::optional<std::string> project_;
  WallTime openedAt_;
  int number_;
  std::string hostLabel_;
  std::string cwd_ = "~";
  std::vector<TerminalEntry> entries_;
  std::string draft_;
  std::vector<std::string> history_;
  std::optional<std::size_t> historyCursor_;

  // Output a running entry holds before it ends, which no packet gives yet.
  friend struct TerminalSessionStateTestAccess;
};

}  // namespace hx
