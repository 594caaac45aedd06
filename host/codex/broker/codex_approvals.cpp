// Answers to Codex's approval and input requests: the buttons a prompt
// offers, the response each answer sends back, and the prompts withdrawn.

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_approvals.h"

namespace hx {
namespace {

using DecisionOption = ChatApproval::DecisionOption;

constexpr std::string_view commandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view fileChangeApproval = "item/fileChange/requestApproval";
constexpr std::string_view legacyCommandApproval = "execCommandApproval";
constexpr std::string_view legacyPatchApproval = "applyPatchApproval";
constexpr std::string_view permissionsApproval = "item/permissions/requestApproval";
constexpr std::string_view userInputRequest = "item/tool/requestUserInput";
constexpr std::string_view elicitationRequest = "mcpServer/elicitation/request";

// Words that refuse; a device may always send them, offered or not.
bool isRefusal(std::string_view decision) {
  return decision == "decline" || decision == "cancel" || decision == "denied" || decision == "abort";
}

// The current decision words in the legacy approvals' vocabulary.
std::string legacyDecision(const std::string& decision) {
  if (decision == "accept") return "approved";
  if (decision == "acceptForSession") return "approved_for_session";
  if (decision == "decline") return "denied";
  if (decision == "cancel") return "abort";
  return decision;
}

// The permission prompt's own words for the current ones.
std::string permissionDecision(const std::string& decision) {
  if (decision == "accept") return "turn";
  if (decision == "acceptForSession") return "session";
  return decision;
}

std::string decisionLabel(std::string_view decision) {
  if (decision == "accept") return "Allow once";
  if (decision == "acceptForSession") return "Allow for chat";
  if (decision == "decline") return "Deny";
  if (decision == "cancel") return "Cancel";
  return std::string(decision);
}

std::string amendmentLabel(std::string_view key) {
  if (key == "acceptWithExecpolicyAmendment") return "Always allow";
  if (key == "applyNetworkPolicyAmendment") return "Allow and update";
  return "Allow";
}

// A form answer as the JSON its field's schema type asks for; none leaves the
// field out of the content.
std::optional<Json> typedFormAnswer(const std::string& kind, const std::string& answer) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(answer);
  if (trimmed.empty() && kind != "string") return std::nullopt;
  if (kind == "boolean") {
    const std::string word = Unicode::lowercased(trimmed);
    if (word == "true" || word == "1" || word == "yes" || word == "on") return Json(true);
    if (word == "false" || word == "0" || word == "no" || word == "off") return Json(false);
    return std::nullopt;
  }
  // from_chars reads no "+"; a sign is allowed before a number.
  const std::string_view number = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
  if (number.empty() || (trimmed.starts_with('+') && number.starts_with('-'))) {
    if (kind == "integer" || kind == "number") return std::nullopt;
  }
  if (kind == "integer") {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return Json(value);
  }
  if (kind == "number") {
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // JSON has no infinities or NaN: such an answer fits no number field.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
      return std::nullopt;
    }
    return Json(value);
  }
  if (answer.empty()) return std::nullopt;
  return Json(answer);
}

}  // namespace

CodexApprovals::DecisionChoices CodexApprovals::decisionChoices(const Json* availableDecisions) {
  DecisionChoices out;
  if (availableDecisions == nullptr || !availableDecisions->is_array() || availableDecisions->empty()) {
    for (const std::string_view id : {"accept", "acceptForSession", "decline"}) {
      out.options.push_back(DecisionOption{std::string(id), decisionLabel(id), id == "decline"});
      out.decisionMap.insert_or_assign(std::string(id), RPCValue{Json(id)});
    }
    return out;
  }
  std::size_t index = 0;
  for (const Json& element : *availableDecisions) {
    const std::size_t at = index++;
    if (element.is_string()) {
      const auto& id = element.get_ref<const std::string&>();
      out.options.push_back(DecisionOption{id, decisionLabel(id), id == "decline" || id == "cancel"});
      out.decisionMap.insert_or_assign(id, RPCValue{element});
    } else if (element.is_object()) {
      // Json keeps the keys in the order Codex sent them: the first is the
      // amendment's kind.
      const std::string key = element.empty() ? "custom_" + std::to_string(at) : element.begin().key();
      const std::string id = key + "_" + std::to_string(at);
      out.options.push_back(DecisionOption{id, amendmentLabel(key), false});
      out.decisionMap.insert_or_assign(id, RPCValue{element});
    }
  }
  return out;
}

std::vector<ChatApproval::ChoiceOption> CodexApprovals::enumChoices(const std::vector<std::string>& values,
                                                                    const std::vector<std::string>& names) {
  std::vector<ChatApproval::ChoiceOption> choices;
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
    choices.push_back({values[i], names[i] == values[i] ? std::string() : names[i]});
  }
  return choices;
}

CodexApprovals::CodexApprovals(Link link) : link_(std::move(link)) {}

std::optional<std::string> CodexApprovals::answer(const Uuid& approvalID,
                                                  const std::optional<std::string>& givenDecision,
                                                  std::optional<bool> accepted,
                                                  const std::optional<std::map<std::string, std::string>>& answers) {
  auto found = records_.find(approvalID);
  if (found == nullptr) return std::nullopt;
  const Record record = std::move(*found);
  records_.erase(approvalID);

  const std::shared_ptr<CodexRPCTransport> connection = link_.connection();
  if (!connection || !connection->isAlive()) {
    link_.closed(record.threadID, approvalID);
    return record.threadID;
  }

  const bool acceptFlag = accepted.value_or(false);
  const std::string& method = record.method;
  // What the device may pick: the ids the prompt showed and the map's keys.
  std::set<std::string> offered;
  for (const auto& [id, value] : record.decisionMap) offered.insert(id);
  if (record.prompt.decisions) {
    for (const auto& option : *record.prompt.decisions) offered.insert(option.id);
  }
  // A given decision (present and not empty) that neither was offered nor
  // refuses counts as none: a device cannot grant more than Codex offered.
  const auto admitted = [&](const std::string& decision) {
    return offered.contains(decision) || isRefusal(decision);
  };
  std::optional<std::string> decision;
  if (givenDecision && !givenDecision->empty()) decision = *givenDecision;

  Json result = Json::object();
  if (method == commandApproval || method == fileChangeApproval) {
    if (decision && record.decisionMap.contains(*decision)) {
      result["decision"] = record.decisionMap.at(*decision).value;
    } else if (decision && admitted(*decision)) {
      result["decision"] = *decision;
    } else {
      result["decision"] = acceptFlag ? "accept" : "decline";
    }
  } else if (method == legacyCommandApproval || method == legacyPatchApproval) {
    const std::optional<std::string> legacy = decision ? std::optional(legacyDecision(*decision)) : std::nullopt;
    if (legacy && admitted(*legacy)) {
      result["decision"] = *legacy;
    } else {
      result["decision"] = acceptFlag ? "approved" : "denied";
    }
  } else if (method == permissionsApproval) {
    bool granted = acceptFlag;
    bool forSession = false;
    if (givenDecision && givenDecision->empty()) {
      granted = false;  // an empty answer is a refusal
    } else if (decision) {
      const std::string word = permissionDecision(*decision);
      if (isRefusal(word) || (admitted(word) && word != "turn" && word != "session")) {
        granted = false;
      } else if (admitted(word)) {
        granted = true;
        forSession = word == "session";
      }
    }
    Json permissions = Json::object();
    if (granted && record.requestedPermissions) permissions = record.requestedPermissions->value;
    result["permissions"] = std::move(permissions);
    result["scope"] = forSession ? "session" : "turn";
  } else if (method == userInputRequest) {
    Json all = Json::object();
    if (answers) {
      for (const auto& [questionID, text] : *answers) all[questionID] = Json{{"answers", Json::array({text})}};
    }
    result["answers"] = std::move(all);
  } else if (method == elicitationRequest) {
    std::string action = acceptFlag ? "accept" : "decline";
    if (decision && (*decision == "accept" || *decision == "decline" || *decision == "cancel") &&
        admitted(*decision)) {
      action = *decision;
    }
    Json content = nullptr;
    if (action == "accept" && !record.elicitationFieldKinds.empty()) {
      content = Json::object();
      for (const auto& [field, kind] : record.elicitationFieldKinds) {
        if (!answers) break;
        const auto answer = answers->find(field);
        if (answer == answers->end()) continue;
        if (auto typed = typedFormAnswer(kind, answer->second)) content[field] = std::move(*typed);
      }
    }
    result["action"] = action;
    result["content"] = std::move(content);
    result["_meta"] = nullptr;
  } else {
    result["decision"] = acceptFlag ? "accept" : "decline";
  }

  connection->respond(record.rpcRawID, RPCObject(std::move(result)));
  link_.closed(record.threadID, approvalID);
  return record.threadID;
}

void CodexApprovals::close(const std::string& threadID, const std::optional<std::string>& turnID,
                           const std::optional<std::string>& itemID) {
  std::vector<Uuid> selected;
  for (const auto& [id, record] : records_) {
    if (record.threadID != threadID) continue;
    if (itemID) {
      if (record.itemID != itemID) continue;
    } else if (turnID) {
      if (record.turnID && record.turnID != turnID) continue;
    }
    selected.push_back(id);
  }
  for (const Uuid& id : selected) {
    if (!records_.erase(id)) continue;
    link_.closed(threadID, id);
  }
}

void CodexApprovals::resolved(const std::string& rpcKey) {
  const Record* record = find(rpcKey);
  if (record == nullptr) return;
  const std::string threadID = record->threadID;
  const Uuid id = record->id;
  records_.erase(id);
  link_.closed(threadID, id);
}

void CodexApprovals::closeAll() {
  std::vector<std::pair<std::string, Uuid>> closed;
  for (const auto& [id, record] : records_) closed.emplace_back(record.threadID, id);
  records_.clear();
  for (auto& [threadID, id] : closed) link_.closed(threadID, id);
}

std::vector<ChatApproval> CodexApprovals::prompts(const std::string& threadID) const {
  std::vector<ChatApproval> prompts;
  for (const auto& [id, record] : records_) {
    if (record.threadID == threadID) prompts.push_back(record.prompt);
  }
  return prompts;
}

}  // namespace hx
