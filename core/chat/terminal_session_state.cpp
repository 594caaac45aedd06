#include "core/chat/terminal_session_state.h"

#include <algorithm>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr char kEscape = '\x1B';
constexpr char kBell = '\x07';

// The length of the control sequence that starts at `at`, or 0.
std::size_t controlSequenceAt(std::string_view text, std::size_t at) {
  if (text[at] != kEscape || at + 1 >= text.size()) return 0;
  std::size_t i = at + 2;
  if (text[at + 1] == '[') {
    while (i < text.size() &&
           ((text[i] >= '0' && text[i] <= '9') || text[i] == ';' || text[i] == '?'))
      ++i;
    while (i < text.size() && text[i] >= ' ' && text[i] <= '/') ++i;
    return i < text.size() && text[i] >= '@' && text[i] <= '~' ? i + 1 - at : 0;
  }
  if (text[at + 1] == ']') {
    while (i < text.size() && text[i] != kBell && text[i] != kEscape) ++i;
    if (i < text.size() && text[i] == kBell) return i + 1 - at;
    if (i + 1 < text.size() && text[i] == kEscape && text[i + 1] == '\\') return i + 2 - at;
  }
  return 0;
}

}  // namespace

std::string stripTerminalEscapes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = controlSequenceAt(text, i)) {
      i += n;
      continue;
    }
    plain.push_back(text[i++]);
  }
  // Only once every escape is gone: a CR and an LF an escape stood between
  // are one line break as well.
  std::string out;
  out.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == '\r' && i + 1 < plain.size() && plain[i + 1] == '\n') continue;
    out.push_back(plain[i]);
  }
  return out;
}

int nextTerminalWindowNumber(std::span<const int> openNumbers) {
  if (openNumbers.empty()) return 1;
  return *std::ranges::max_element(openNumbers) + 1;
}

TerminalSessionState::TerminalSessionState(int number, std::string hostID, std::string hostLabel,
                                           std::optional<std::string> project, WallTime now)
    : hostID_(std::move(hostID)),
      project_(std::move(project)),
      openedAt_(now),
      number_(number),
      hostLabel_(std::move(hostLabel)) {}

void TerminalSessionState::setHostLabel(std::string label) {
  willChange();
  hostLabel_ = std::move(label);
}

void TerminalSessionState::setCwd(std::string cwd) {
  willChange();
  cwd_ = std::move(cwd);
}

void TerminalSessionState::setDraft(std::string draft) {
  willChange();
  draft_ = std::move(draft);
}

bool TerminalSessionState::hasRunningEntry() const {
  return std::ranges::any_of(entries_, &TerminalEntry::running);
}

std::optional<TerminalEntry> TerminalSessionState::submit(std::string_view text, WallTime now) {
  const std::string command(Unicode::trimWhitespaceAndNewlines(text));
  if (command.empty() || command.size() > commandByteLimit) return std::nullopt;
  if (history_.empty() || history_.back() != command) {
    const bool full = history_.size() >= historyLimit;
    history_.push_back(command);
    if (full) history_.erase(history_.begin());
  }
  if (command == "clear" || command == "cls") {
    willChange();
    entries_.clear();
    return std::nullopt;
  }
  TerminalEntry entry{
      .id = Uuid::random(), .command = command, .cwd = cwd_, .running = true, .date = now};
  willChange();
  entries_.push_back(entry);
  if (entries_.size() > entryLimit) entries_.erase(entries_.begin());
  return entry;
}

void TerminalSessionState::applyOutput(const Uuid& entryID, std::string_view cwd,
                                       std::string_view output,
                                       std::optional<std::int64_t> exitCode) {
  if (!cwd.empty()) setCwd(std::string(cwd));
  const auto entry = std::ranges::find(entries_, entryID, &TerminalEntry::id);
  if (entry == entries_.end()) return;
  willChange();
  entry->output = stripTerminalEscapes(output);
  entry->exitCode = exitCode;
  entry->running = false;
}

void TerminalSessionState::interrupt() {
  if (!hasRunningEntry()) return;
  willChange();
  for (TerminalEntry& entry : entries_) {
    if (!entry.running) continue;
    entry.running = false;
    entry.exitCode = 130;
    if (!entry.output.empty()) entry.output += "\n";
    entry.output += "^C";
  }
}

void TerminalSessionState::applyState(std::string_view cwd, std::string_view hostLabel,
                                      std::optional<std::int64_t> exitCode, const Uuid& request,
                                      WallTime now) {
  if (!cwd.empty()) setCwd(std::string(cwd));
  if (!hostLabel.empty()) setHostLabel(std::string(hostLabel));
  if (!exitCode || *exitCode == 0) return;
  willChange();
  entries_.push_back(TerminalEntry{.id = request,
                                   .cwd = cwd_,
                                   .output = "Terminal unavailable.",
                                   .exitCode = exitCode,
                                   .running = false,
                                   .date = now});
}

}  // namespace hx
