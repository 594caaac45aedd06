// How the per-job client answers the approvals and questions of a turn it
// follows.

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_cli.h"

namespace hx {
namespace {

constexpr std::string_view commandRequest = "item/commandExecution/requestApproval";
constexpr std::string_view fileChangeRequest = "item/fileChange/requestApproval";
constexpr std::string_view permissionsRequest = "item/permissions/requestApproval";
constexpr std::string_view questionsRequest = "item/tool/requestUserInput";

// What the user is not shown of an approval: ids and times.
constexpr std::array<std::string_view, 5> hiddenDetailKeys = {"threadId", "turnId", "startedAtMs", "itemId",
                                                               "approvalId"};

const std::string* stringAt(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The detail text: pretty-printed with two-space indents, keys sorted at
// every depth, "/" as it is. Throws when the value cannot be written.
std::string approvalDetail(const Json& detail) {
  // nlohmann::json keeps its keys sorted (a std::map), which is the order
  // the user reads.
  const nlohmann::json sorted = nlohmann::json::parse(detail.dump());
  return sorted.dump(2);
}

bool offersAccept(const Json& params) {
  const auto decisions = params.find("availableDecisions");
  if (decisions == params.end() || !decisions->is_array()) return true;
  for (const Json& decision : *decisions) {
    if (decision.is_string() && decision.get_ref<const std::string&>() == "accept") return true;
  }
  return false;
}

// {"answers": {question id: {"answers": [text]}, ...}}
Json questionAnswersResult(const std::map<std::string, std::string>& answers) {
  Json all = Json::object();
  for (const auto& [questionID, text] : answers) all[questionID] = Json{{"answers", Json::array({text})}};
  return Json{{"answers", std::move(all)}};
}

}  // namespace

Task<void> StudioCLI::answerServerRequest(RPCObject request, std::string threadID, std::optional<std::string> turnID,
                                          ApprovalHandler onApproval, QuestionHandler onQuestions) {
  const Json& message = request.value;
  const auto idMember = message.find("id");
  if (idMember == message.end()) co_return;
  const RPCValue id{*idMember};

  const std::string* method = stringAt(message, "method");
  const auto paramsMember = message.find("params");
  const bool ofFollowedTurn = [&] {
    if (!turnID || method == nullptr || paramsMember == message.end() || !paramsMember->is_object()) return false;
    const std::string* thread = stringAt(*paramsMember, "threadId");
    const std::string* turn = stringAt(*paramsMember, "turnId");
    return thread != nullptr && *thread == threadID && turn != nullptr && *turn == *turnID;
  }();
  if (!ofFollowedTurn) {
    rejectServerRequest(id);
    co_return;
  }
  const Json& params = *paramsMember;

  if (*method == commandRequest || *method == fileChangeRequest || *method == permissionsRequest) {
    const bool isPermissions = *method == permissionsRequest;
    Json detail = params;
    for (const std::string_view key : hiddenDetailKeys) detail.erase(std::string(key));
    const std::string detailText = approvalDetail(detail);

    bool accepted = false;
    if (offersAccept(params) && detailText.size() <= kMaxApprovalDetailBytes && !detail.empty() && onApproval) {
      ChatApproval approval;
      approval.id = Uuid::random();
      approval.kind = ChatApproval::Kind::commandExecution;
      approval.title = isPermissions                                           ? "Permission request"
                       : method->find("commandExecution") != std::string::npos ? "Run command?"
                                                                               : "Edit files?";
      approval.detail = Unicode::replacingInvalidUtf8(detailText);
      Task<bool> asked = onApproval(std::move(approval));
      accepted = co_await std::move(asked);
    }

    Json result = Json::object();
    if (isPermissions) {
      const auto permissions = params.find("permissions");
      result["permissions"] =
          accepted && permissions != params.end() && permissions->is_object() ? *permissions : Json::object();
      result["scope"] = "turn";
    } else {
      result["decision"] = accepted ? "accept" : "decline";
    }
    respond(id, RPCObject(std::move(result)));
    co_return;
  }

  if (*method != questionsRequest) {
    rejectServerRequest(id);
    co_return;
  }
  const auto questions = params.find("questions");
  if (questions == params.end() || !isArrayOfObjects(*questions)) {
    rejectServerRequest(id);
    co_return;
  }
  std::vector<StudioPendingQuestion> kept;
  for (const Json& question : *questions) {
    const auto secret = question.find("isSecret");
    if (secret != question.end() && secret->is_boolean() && secret->get<bool>()) continue;
    const std::string* questionID = stringAt(question, "id");
    const std::string* text = stringAt(question, "question");
    if (questionID == nullptr || text == nullptr) continue;
    StudioPendingQuestion pending{*questionID, *text, {}};
    const auto options = question.find("options");
    if (options != question.end() && isArrayOfObjects(*options)) {
      for (const Json& option : *options) {
        if (const std::string* label = stringAt(option, "label")) pending.options.push_back(*label);
      }
    }
    kept.push_back(std::move(pending));
  }
  // A secret or malformed question refuses the whole request: the user is
  // never asked only part of it.
  if (kept.empty() || kept.size() != questions->size()) {
    rejectServerRequest(id);
    co_return;
  }
  Task<std::optional<std::map<std::string, std::string>>> asked = onQuestions(std::move(kept));
  const std::optional<std::map<std::string, std::string>> answers = co_await std::move(asked);
  if (!answers) {
    rejectServerRequest(id);
    co_return;
  }
  respond(id, RPCObject(questionAnswersResult(*answers)));
}

}  // namespace hx
