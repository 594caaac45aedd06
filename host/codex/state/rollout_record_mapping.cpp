#include "host/codex/state/rollout_record_mapping.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/codec/iso8601.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/codex/rpc/codex_value_readers.h"

namespace hx {
namespace {

using TaskStarted = RolloutTailWatcher::TaskStarted;
using ItemStarted = RolloutTailWatcher::ItemStarted;
using ItemCompleted = RolloutTailWatcher::ItemCompleted;
using TaskComplete = RolloutTailWatcher::TaskComplete;
using SettingsApplied = RolloutTailWatcher::SettingsApplied;

constexpr std::array<std::string_view, 4> kTurnEnds = {"task_complete", "task_completed",
                                                       "turn_aborted", "turn_failed"};
constexpr std::array<std::string_view, 4> kShellTools = {"exec_command", "shell", "shell_command",
                                                         "container.exec"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Lower-cased for comparing with the record's ASCII words. ASCII text (what
// Codex writes) takes a short path; anything else is lower-cased in full.
std::string lowerKey(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return Unicode::lowercased(text);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string* stringAt(const Json& object, LenientKeys keys) { return LenientReader(object).string(keys); }

// The object under `key`, to move from; nothing when absent or no object.
Json* objectAt(Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The turn a payload names ("turn_id", else "turnId"; an empty text counts),
// else `fallback`, else empty.
std::string resolveTurnID(const Json& payload, const std::optional<std::string>& fallback) {
  if (const std::string* id = stringAt(payload, {"turn_id", "turnId"})) return *id;
  return fallback.value_or(std::string());
}

Json toolItem(std::string_view type, const std::string& id) {
  return Json{{"type", std::string(type)}, {"id", id}, {"status", "inProgress"}};
}

Json fileChangeItem(const std::string& id, std::string_view patch) {
  Json changes = Json::array();
  for (std::string& path : extractPatchFilePaths(patch)) changes.push_back(Json{{"path", std::move(path)}});
  Json item = toolItem("fileChange", id);
  item["changes"] = std::move(changes);
  return item;
}

Json mcpToolCallItem(const std::string& id, const std::string& tool, Json arguments) {
  Json item = toolItem("mcpToolCall", id);
  item["server"] = "tool";
  item["tool"] = tool;
  item["arguments"] = std::move(arguments);
  return item;
}

}  // namespace

std::optional<RolloutRecordMapping::Event> RolloutRecordMapping::processRecord(std::string_view line) {
  Json record = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  const std::string* type = stringAt(record, {"type"});
  Json* payload = objectAt(record, "payload");
  if (type == nullptr || payload == nullptr) return std::nullopt;

  if (*type == "event_msg") return processEvent(*payload);
  if (*type == "turn_context") {
    if (const std::string* turn = stringAt(*payload, {"turn_id", "turnId"}); turn != nullptr && !turn->empty()) {
      currentTurnID_ = *turn;
    }
    return SettingsApplied{RPCObject(std::move(*payload))};
  }
  if (*type == "response_item") return processResponseItem(*payload, stringAt(record, {"timestamp"}));
  return std::nullopt;
}

std::optional<RolloutRecordMapping::Event> RolloutRecordMapping::processEvent(Json& payload) {
  const std::string* kindText = stringAt(payload, {"type"});
  if (kindText == nullptr) return std::nullopt;
  const std::string kind = lowerKey(*kindText);

  if (kind == "task_started") {
    std::string turn = resolveTurnID(payload, std::nullopt);
    if (turn.empty()) return std::nullopt;
    currentTurnID_ = turn;
    completedItemIDs_.clear();
    return TaskStarted{std::move(turn)};
  }

  if (kind == "item_completed") {
    std::string turn = resolveTurnID(payload, currentTurnID_);
    Json* item = objectAt(payload, "item");
    if (turn.empty() || item == nullptr) return std::nullopt;
    if (const std::string* id = stringAt(*item, {"id", "call_id"}); id != nullptr && !id->empty()) {
      completedItemIDs_.insert(*id);
    }
    const LenientReader r(payload);
    const auto startedAtMs = anyInt64Value(r.firstPresent({"started_at_ms", "startedAtMs"}));
    const auto completedAtMs = anyInt64Value(r.firstPresent({"completed_at_ms", "completedAtMs"}));
    return ItemCompleted{std::move(turn), RPCObject(std::move(*item)), startedAtMs, completedAtMs};
  }

  if (among(kTurnEnds, kind)) {
    std::string turn = resolveTurnID(payload, currentTurnID_);
    // A completion naming another turn leaves the one believed running.
    if ((currentTurnID_ && *currentTurnID_ == turn) || turn.empty()) currentTurnID_.reset();
    completedItemIDs_.clear();
    if (turn.empty()) return std::nullopt;
    std::string status = "completed";
    if (kind == "turn_aborted") {
      status = "interrupted";
    } else if (kind == "turn_failed") {
      status = "failed";
    } else if (const std::string* given = stringAt(payload, {"status"})) {
      status = *given;
    }
    return TaskComplete{std::move(turn), std::move(status)};
  }

  if (kind == "thread_settings_applied") {
    Json* settings = objectAt(payload, "thread_settings");
    if (settings == nullptr) settings = objectAt(payload, "threadSettings");
    if (settings == nullptr) return std::nullopt;
    return SettingsApplied{RPCObject(std::move(*settings))};
  }
  return std::nullopt;
}

std::optional<RolloutRecordMapping::Event> RolloutRecordMapping::processResponseItem(Json& payload,
                                                                                     const std::string* timestamp) {
  const LenientReader r(payload);
  const Json* passthrough = r.object({"internal_chat_message_metadata_passthrough"});
  const std::string* passedTurn = passthrough != nullptr ? stringAt(*passthrough, {"turn_id"}) : nullptr;
  std::string turn = passedTurn != nullptr ? *passedTurn : resolveTurnID(payload, currentTurnID_);
  if (turn.empty()) return std::nullopt;
  const std::string* kindText = r.string({"type"});
  if (kindText == nullptr) return std::nullopt;
  const std::string kind = lowerKey(*kindText);
  const auto at = timestamp != nullptr ? parseISO8601Milliseconds(*timestamp) : std::nullopt;

  // An item without an id of its own gets a new random one, which can never
  // have been reported completed; it is made only once the item is built.
  std::string itemID;
  if (const std::string* id = r.string({"call_id", "id"})) {
    if (completedItemIDs_.contains(*id)) return std::nullopt;
    itemID = *id;
  } else {
    itemID = Uuid::random().toString();
  }

  if (kind == "function_call") return processFunctionCall(payload, std::move(turn), std::move(itemID), at);

  if (kind == "custom_tool_call") {
    const std::string* name = r.string({"name"});
    if (name == nullptr || name->empty()) return std::nullopt;
    const std::string* input = r.string({"input"});
    const std::string_view inputText = input != nullptr ? std::string_view(*input) : std::string_view();
    Json item = lowerKey(*name) == "apply_patch" ? fileChangeItem(itemID, inputText)
                                                 : mcpToolCallItem(itemID, *name, Json(inputText));
    return ItemStarted{std::move(turn), RPCObject(std::move(item)), at};
  }

  if (kind == "web_search_call" || kind == "tool_search_call") {
    const Json* holder = r.object({kind == "web_search_call" ? "action" : "arguments"});
    const std::string* query = holder != nullptr ? stringAt(*holder, {"query"}) : nullptr;
    if (query == nullptr) query = r.string({"query"});
    Json item = toolItem(kind == "web_search_call" ? "webSearch" : "toolSearch", itemID);
    item["query"] = query != nullptr ? *query : std::string();
    return ItemStarted{std::move(turn), RPCObject(std::move(item)), at};
  }

  if (kind == "reasoning") {
    Json item = toolItem("reasoning", itemID);
    for (const char* key : {"summary", "content"}) {
      if (const auto it = payload.find(key); it != payload.end()) item[key] = std::move(*it);
    }
    return ItemStarted{std::move(turn), RPCObject(std::move(item)), at};
  }

  if (kind == "message") {
    const std::string* role = r.string({"role"});
    const std::string* phase = r.string({"phase"});
    if (role == nullptr || lowerKey(*role) != "assistant" || phase == nullptr || lowerKey(*phase) != "commentary") {
      return std::nullopt;
    }
    std::string text = rolloutMessageText(payload);
    if (Unicode::trimWhitespaceAndNewlines(text).empty()) return std::nullopt;
    completedItemIDs_.insert(itemID);
    Json item{{"type", "agentMessage"}, {"id", std::move(itemID)}, {"phase", "commentary"}, {"text", std::move(text)}};
    return ItemCompleted{std::move(turn), RPCObject(std::move(item)), at, at};
  }
  return std::nullopt;
}

std::optional<RolloutRecordMapping::Event> RolloutRecordMapping::processFunctionCall(
    Json& payload, std::string turn, std::string itemID, std::optional<std::int64_t> at) {
  const LenientReader r(payload);
  const std::string* name = r.string({"name"});
  if (name == nullptr || name->empty()) return std::nullopt;
  const Json* rawArguments = r.firstPresent({"arguments"});
  const std::string* argumentsText = r.string({"arguments"});
  std::optional<Json> arguments = jsonObjectDictionary(rawArguments);
  const std::string tool = lowerKey(*name);

  Json item;
  if (among(kShellTools, tool)) {
    item = toolItem("commandExecution", itemID);
    Json command;
    if (arguments && arguments->contains("cmd")) {
      command = std::move((*arguments)["cmd"]);
    } else if (arguments && arguments->contains("command")) {
      command = std::move((*arguments)["command"]);
    } else if (argumentsText != nullptr) {
      command = *argumentsText;
    } else {
      command = *name;
    }
    item["command"] = std::move(command);
    const std::string* cwd = arguments ? stringAt(*arguments, {"workdir", "cwd"}) : nullptr;
    if (cwd != nullptr && !cwd->empty()) item["cwd"] = *cwd;
  } else if (tool == "apply_patch") {
    const std::string* patch = arguments ? stringAt(*arguments, {"input", "patch"}) : nullptr;
    if (patch == nullptr) patch = argumentsText;
    item = fileChangeItem(itemID, patch != nullptr ? std::string_view(*patch) : std::string_view());
  } else if (arguments) {
    item = mcpToolCallItem(itemID, *name, std::move(*arguments));
  } else {
    item = mcpToolCallItem(itemID, *name, rawArguments != nullptr ? *rawArguments : Json(""));
  }
  return ItemStarted{std::move(turn), RPCObject(std::move(item)), at};
}

RolloutReplayPlan planRolloutReplay(const std::vector<std::string_view>& lines) {
  RolloutReplayPlan plan;
  std::optional<std::string> runningTurn;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json record = Json::parse(lines[i].begin(), lines[i].end(), nullptr, /*allow_exceptions=*/false);
    const LenientReader r(record);
    const std::string* type = r.string({"type"});
    const Json* payload = r.object({"payload"});
    if (type == nullptr || payload == nullptr) continue;
    const std::string turn = resolveTurnID(*payload, std::nullopt);

    if (*type == "turn_context") {
      plan.settingsLine = i;
      if (!turn.empty() && !runningTurn) {
        plan.runningTurnLine = i;
        runningTurn = turn;
      }
      continue;
    }
    if (*type != "event_msg") continue;
    const std::string* kindText = stringAt(*payload, {"type"});
    if (kindText == nullptr) continue;
    const std::string kind = lowerKey(*kindText);
    if (kind == "task_started") {
      if (!turn.empty()) {
        plan.runningTurnLine = i;
        runningTurn = turn;
      }
    } else if (among(kTurnEnds, kind)) {
      // A completion naming another turn leaves the running one.
      if (turn.empty() || !runningTurn || turn == *runningTurn) {
        plan.runningTurnLine.reset();
        runningTurn.reset();
      }
    } else if (kind == "thread_settings_applied") {
      plan.settingsLine = i;
    }
  }
  return plan;
}

std::string rolloutMessageText(const Json& payload) {
  const LenientReader r(payload);
  if (const std::string* text = r.string({"text"}); text != nullptr && !text->empty()) return *text;
  std::string joined;
  if (const Json* content = r.arrayOfObjects({"content"})) {
    bool first = true;
    for (const Json& part : *content) {
      const std::string* text = stringAt(part, {"text", "output_text"});
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
  }
  return joined;
}

std::vector<std::string> entryTexts(const Json& entries) {
  std::vector<std::string> texts;
  if (!entries.is_array()) return texts;
  for (const Json& entry : entries) {
    if (const std::string* text = stringAt(entry, {"text", "message"})) texts.push_back(*text);
  }
  return texts;
}

}  // namespace hx
