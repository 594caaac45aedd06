#pragma once

// What the views show of a turn trace: symbols (names of the system symbol
// set the views draw from), titles, durations and the header line, which is
// also the text of the chat line that carries a trace. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/chat_trace_step.h"
#include "core/chat/chat_turn_trace.h"

namespace hx {

std::string_view symbolName(ChatTraceStepKind kind);
std::string_view defaultTitle(ChatTraceStepKind kind);
// Commands, file changes, tool calls, web searches, sub-agents, reviews and
// compactions; not reasoning, commentary or plans.
bool isAction(ChatTraceStepKind kind);

// What a command step did, read from its title (English or Chinese).
enum class CommandTitleClass { search, read, list, other };
CommandTitleClass commandTitleClass(std::string_view title);

std::string_view symbolName(const ChatTraceStep& step);
// The trimmed title; else the first line of the detail; else the kind's
// default title.
std::string displayTitle(const ChatTraceStep& step);
// "840ms", "12.3s", "2m 5s"; nothing without a duration.
std::optional<std::string> durationText(const ChatTraceStep& step);

// Which kinds of work a trace holds.
struct TraceActivity {
  bool searched = false;
  bool read = false;
  bool command = false;
  bool edited = false;
  bool web = false;
  bool tool = false;
  bool reasoning = false;
  bool plan = false;
  friend bool operator==(const TraceActivity&, const TraceActivity&) = default;
};

std::int64_t actionStepCount(const ChatTurnTrace& trace);
std::int64_t reasoningStepCount(const ChatTurnTrace& trace);
TraceActivity activity(const ChatTurnTrace& trace);
std::optional<std::string> durationText(const ChatTurnTrace& trace);
std::string_view summarySymbolName(const ChatTurnTrace& trace);
// "Thinking…", "Running command…", … while a turn runs.
std::string_view liveStatusText(const ChatTurnTrace& trace);
// The header: "Worked for 1m 5s", "Failed · 3s", "Running command", …
std::string summaryTitle(const ChatTurnTrace& trace);

// "5s", "2m 0s", "1h 2m 5s"; below 2 s reads "1s".
std::string formattedTraceSeconds(std::int64_t seconds);

}  // namespace hx
