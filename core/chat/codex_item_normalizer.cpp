#include "core/chat/codex_item_normalizer.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/chat/chat_text.h"
#include "core/chat/codex_item_reading.h"
#include "core/chat/codex_item_summaries.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

using namespace codex_items;
using chat_text::isOneOf;
using chat_text::joined;
using Kind = ChatTraceStepKind;
using Status = ChatTraceStepStatus;
using Normalized = CodexItemNormalizer::NormalizedItem;

constexpr std::size_t kReasoningTitleCharacters = 64;

// What every step of an item shares: its id and its times.
struct ItemBasics {
  std::string id;
  ItemTimes times;

  ChatTraceStep step(Kind kind, Status status, std::string title, std::string_view detail,
                     std::optional<std::string> cwd = std::nullopt,
                     std::optional<std::int64_t> exitCode = std::nullopt,
                     std::optional<std::int64_t> durationMs = std::nullopt) const {
    return ChatTraceStep::make(id, kind, status, std::move(title), detail, std::move(cwd), exitCode,
                               durationMs, times.startedAtMs, times.completedAtMs);
  }
};

std::optional<Uuid> clientIDOf(const LenientReader& r) {
  const std::string* text = r.string({"clientId"});
  if (text == nullptr) text = r.string({"client_id"});
  if (text == nullptr) return std::nullopt;
  return Uuid::parse(*text);
}

std::optional<std::string> imageName(const Json& part) {
  const LenientReader r(part);
  const std::string* typeText = r.string({"type"});
  if (typeText == nullptr) return std::nullopt;
  const std::string type = Unicode::lowercased(*typeText);
  if (type == "localimage" || type == "local_image") {
    const std::string* path = r.string({"path"});
    return path != nullptr ? lastPathComponent(*path) : std::string("Image");
  }
  if (type == "image" || type == "input_image") return "Image";
  return std::nullopt;
}

CodexItemNormalizer::UserMessage userMessage(const LenientReader& r) {
  CodexItemNormalizer::UserMessage message{.clientID = clientIDOf(r)};
  const Json* content = r.arrayOfObjects({"content"});
  if (content == nullptr) return message;
  std::vector<std::string> texts;
  for (const Json& part : *content) {
    const LenientReader p(part);
    const std::string* type = p.string({"type"});
    const std::string lower = type != nullptr ? Unicode::lowercased(*type) : std::string();
    if (lower == "text" || lower == "input_text") {
      if (const std::string* text = p.string({"text"})) texts.push_back(*text);
    }
    if (auto name = imageName(part)) message.imageNames.push_back(std::move(*name));
  }
  message.text = joined(texts, "\n");
  return message;
}

Normalized::Kind agentMessage(const LenientReader& r, const std::string& id) {
  std::string text;
  if (const std::string* t = r.string({"text"})) {
    text = *t;
  } else if (const std::string* c = r.string({"content"})) {
    text = *c;
  } else if (const Json* parts = r.arrayOfObjects({"content"})) {
    std::vector<std::string> texts;
    for (const Json& part : *parts) {
      if (const std::string* t = LenientReader(part).string({"text", "output_text"})) {
        texts.push_back(*t);
      }
    }
    text = joined(texts, "\n");
  }
  const std::string* phase = r.string({"phase"});
  if (phase != nullptr && Unicode::lowercased(*phase) == "commentary") {
    if (Unicode::trimWhitespaceAndNewlines(text).empty()) return CodexItemNormalizer::Ignored{};
    return CodexItemNormalizer::CommentaryMessage{id, std::move(text)};
  }
  return CodexItemNormalizer::FinalAssistantMessage{id, std::move(text)};
}

ChatTraceStep reasoningStep(const LenientReader& r, const ItemBasics& item, Status status) {
  const auto summary = stringList(r.firstPresent({"summary", "summary_text"}));
  const auto raw = stringList(r.firstPresent({"content", "raw_content"}));
  const std::string detail = joined(summary.empty() ? raw : summary, "\n\n");
  const std::string title =
      summary.empty()
          ? std::string("Thinking")
          : chat_text::headingFrom(summary.front(), kReasoningTitleCharacters, "Thinking");
  return item.step(Kind::reasoning, status, title, detail);
}

ChatTraceStep commandStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  std::string command;
  if (const std::string* text = r.string({"command"})) {
    command = *text;
  } else if (const Json* words = r.array({"command"})) {
    command = commandFromArray(words);
  }
  const std::string display = unwrapShellCommand(command);
  const std::string* cwd = r.string({"cwd"});
  const std::string* output = r.string({"aggregatedOutput", "aggregated_output"});
  const auto exitCode = r.integer({"exitCode", "exit_code"});
  const auto durationMs = int64Value(r.firstPresent({"durationMs", "duration_ms"}));
  const Status status = stepStatus(r.firstPresent({"status"}), exitCode, fallback);
  std::string source =
      commandActionSummary(r.firstPresent({"commandActions", "command_actions", "parsed_cmd"}))
          .value_or(oneLineCommand(display));
  std::string title = source.empty() ? std::string("Command")
                                     : Unicode::prefixOfGraphemes(source, kCommandTitleCharacters);
  return item.step(Kind::commandExecution, status, std::move(title),
                   commandDetail(display, output != nullptr ? *output : std::string()),
                   cwd != nullptr ? std::optional(*cwd) : std::nullopt, exitCode, durationMs);
}

ChatTraceStep fileChangeStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  const auto changes = fileChanges(r.firstPresent({"changes"}));
  const Status status = stepStatus(r.firstPresent({"status"}), std::nullopt, fallback);
  std::string title = changes.empty()       ? std::string("Apply changes")
                      : changes.size() == 1 ? "Edit " + lastPathComponent(changes.front().path)
                                            : "Edit " + std::to_string(changes.size()) + " files";
  std::vector<std::string> blocks;
  if (!changes.empty()) {
    std::vector<std::string> paths;
    for (const auto& change : changes) paths.push_back("\u2022 " + change.path);
    blocks.push_back(joined(paths, "\n"));
  }
  if (const auto sections = diffSections(changes); !sections.empty()) {
    blocks.push_back(Unicode::prefixOfGraphemes(joined(sections, "\n\n"), kDiffBlockCharacters));
  }
  return item.step(Kind::fileChange, status, std::move(title), joined(blocks, "\n\n"));
}

std::string toolDetail(const std::string& arguments, const std::string& error,
                       const std::string& result) {
  std::vector<std::string> lines;
  if (!arguments.empty()) lines.push_back("Args: " + arguments);
  if (!error.empty()) lines.push_back("Error: " + error);
  if (!result.empty()) lines.push_back(result);
  return joined(lines, "\n");
}

ChatTraceStep mcpToolStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  const std::string* server = r.string({"server"});
  const std::string* tool = r.string({"tool"});
  const Json* error = r.firstPresent({"error"});
  const Status status = error != nullptr && !error->is_null()
                            ? Status::failed
                            : stepStatus(r.firstPresent({"status"}), std::nullopt, fallback);
  const std::string title = (server != nullptr ? *server : std::string("MCP")) + " \u00B7 " +
                            (tool != nullptr ? *tool : std::string("tool"));
  return item.step(Kind::mcpToolCall, status, title,
                   toolDetail(toolText(r.firstPresent({"arguments"})), toolText(error),
                              toolText(r.firstPresent({"result"}))),
                   std::nullopt, std::nullopt,
                   int64Value(r.firstPresent({"durationMs", "duration_ms"})));
}

ChatTraceStep dynamicToolStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  const std::string* space = r.string({"namespace"});
  const std::string* toolName = r.string({"tool"});
  const std::string tool = toolName != nullptr ? *toolName : std::string("tool");
  const Status status = r.boolean({"success"}) == false
                            ? Status::failed
                            : stepStatus(r.firstPresent({"status"}), std::nullopt, fallback);
  return item.step(Kind::dynamicToolCall, status, space != nullptr ? *space + "." + tool : tool,
                   toolDetail(toolText(r.firstPresent({"arguments"})), "",
                              toolText(r.firstPresent({"contentItems", "result", "output"}))),
                   std::nullopt, std::nullopt,
                   int64Value(r.firstPresent({"durationMs", "duration_ms"})));
}

ChatTraceStep webSearchStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  const std::string query = webSearchQuery(r.value());
  const Status status = stepStatus(r.firstPresent({"status"}), std::nullopt, fallback);
  std::string title = query.empty()
                          ? std::string("Web search")
                          : "Search: " + Unicode::prefixOfGraphemes(query, kSearchTitleCharacters);
  return item.step(Kind::webSearch, status, std::move(title), query);
}

ChatTraceStep subAgentStep(const LenientReader& r, const ItemBasics& item, Status fallback) {
  const std::string* tool = r.string({"tool", "kind"});
  const std::string* prompt = r.string({"prompt", "agentPath"});
  return item.step(Kind::collabAgent,
                   stepStatus(r.firstPresent({"status"}), std::nullopt, fallback),
                   "Subagent \u00B7 " + (tool != nullptr ? *tool : std::string("Subagent")),
                   prompt != nullptr ? *prompt : std::string());
}

constexpr std::array<std::string_view, 2> kUserMessage = {"usermessage", "user_message"};
constexpr std::array<std::string_view, 2> kAgentMessage = {"agentmessage", "agent_message"};
constexpr std::array<std::string_view, 2> kCommand = {"commandexecution", "command_execution"};
constexpr std::array<std::string_view, 2> kFileChange = {"filechange", "file_change"};
constexpr std::array<std::string_view, 2> kMcpTool = {"mcptoolcall", "mcp_tool_call"};
constexpr std::array<std::string_view, 2> kDynamicTool = {"dynamictoolcall", "dynamic_tool_call"};
constexpr std::array<std::string_view, 3> kWebSearch = {"websearch", "web_search",
                                                        "web_search_call"};
constexpr std::array<std::string_view, 4> kSubAgent = {
    "collabagenttoolcall", "collab_agent_tool_call", "subagentactivity", "sub_agent_activity"};
constexpr std::array<std::string_view, 4> kReview = {"enteredreviewmode", "entered_review_mode",
                                                     "exitedreviewmode", "exited_review_mode"};
constexpr std::array<std::string_view, 2> kCompaction = {"contextcompaction", "context_compaction"};

}  // namespace

CodexItemNormalizer::NormalizedItem CodexItemNormalizer::normalize(
    const Json& item, ChatTraceStepStatus status, std::optional<std::int64_t> startedAtMs,
    std::optional<std::int64_t> completedAtMs) {
  const std::string type = typeKey(item);
  const ItemBasics basics{itemID(item), itemTimes(item, startedAtMs, completedAtMs)};
  const LenientReader r(item);
  const auto outcome = [&](NormalizedItem::Kind kind) {
    return NormalizedItem{std::move(kind), basics.times.startedAtMs, basics.times.completedAtMs};
  };

  if (isOneOf(type, kUserMessage)) return outcome(userMessage(r));
  if (isOneOf(type, kAgentMessage)) return outcome(agentMessage(r, basics.id));
  if (type == "reasoning") return outcome(reasoningStep(r, basics, status));
  if (type == "plan") {
    const std::string* text = r.string({"text"});
    return outcome(basics.step(Kind::plan, status, "Plan", text != nullptr ? *text : ""));
  }
  if (isOneOf(type, kCommand)) return outcome(commandStep(r, basics, status));
  if (isOneOf(type, kFileChange)) return outcome(fileChangeStep(r, basics, status));
  if (isOneOf(type, kMcpTool)) return outcome(mcpToolStep(r, basics, status));
  if (isOneOf(type, kDynamicTool)) return outcome(dynamicToolStep(r, basics, status));
  if (isOneOf(type, kWebSearch)) return outcome(webSearchStep(r, basics, status));
  if (isOneOf(type, kSubAgent)) return outcome(subAgentStep(r, basics, status));
  if (isOneOf(type, kReview)) {
    const std::string* review = r.string({"review"});
    const bool entered = type.find("entered") != std::string::npos;
    return outcome(basics.step(Kind::review, status, entered ? "Started review" : "Finished review",
                               review != nullptr ? *review : ""));
  }
  if (isOneOf(type, kCompaction)) {
    return outcome(basics.step(Kind::compaction, status, "Context compacted", ""));
  }
  return outcome(Ignored{});
}

}  // namespace hx
