#pragma once

// What a shell window of HalvixRemote draws: a line-based window of the
// commands run in a terminal window of the computer, each with its output
// and how it ended, over a command line.

#include <optional>
#include <string>
#include <vector>

#include "remote/app/remote_snapshot.h"

namespace hx {

struct ShellWindowView {
  struct Entry {
    // "<folder> $ <command>"; none for a report of the computer's own.
    std::optional<std::string> prompt;
    std::string output;
    // "Running…" or a failure's exit status; none after a success.
    std::optional<std::string> status;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::string title;
  // Before the command line: "<folder> $".
  std::string prompt;
  std::vector<Entry> entries;
  // Something runs that an interrupt would end.
  bool running = false;
  friend bool operator==(const ShellWindowView&, const ShellWindowView&) = default;
};

namespace ShellViews {

inline constexpr const char* kOpenButton = "Terminal";
inline constexpr const char* kInterruptButton = "Interrupt";
inline constexpr const char* kClearButton = "Clear";
inline constexpr const char* kRunning = "Running…";

// "Terminal 2 — Studio".
ShellWindowView shellWindow(const ShellWindowState& state);

}  // namespace ShellViews
}  // namespace hx
