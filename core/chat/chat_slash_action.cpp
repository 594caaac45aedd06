#include "core/chat/chat_slash_action.h"

#include <algorithm>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr std::array<std::string_view, 5> kPlanOff = {"off", "exit", "default", "false", "0"};
constexpr std::array<std::string_view, 4> kPlanOn = {"on", "plan", "true", "1"};
constexpr std::string_view kBasePrefix = "base:";

}  // namespace

bool ChatSlashActionRequest::turnsPlanModeOn(bool planModeNow) const {
  if (argument) {
    const std::string word = Unicode::lowercased(Unicode::trimWhitespaceAndNewlines(*argument));
    if (std::ranges::find(kPlanOff, word) != kPlanOff.end()) return false;
    if (std::ranges::find(kPlanOn, word) != kPlanOn.end()) return true;
  }
  return !planModeNow;
}

ChatSlashActionRequest::ReviewTarget ChatSlashActionRequest::reviewTarget() const {
  using Kind = ReviewTarget::Kind;
  if (baseBranch && !baseBranch->empty()) return {Kind::baseBranch, *baseBranch};
  const std::string_view text =
      argument ? Unicode::trimWhitespaceAndNewlines(*argument) : std::string_view();
  if (text.empty()) return {Kind::uncommittedChanges, {}};
  if (text.size() >= kBasePrefix.size() &&
      Unicode::lowercased(text.substr(0, kBasePrefix.size())) == kBasePrefix) {
    const std::string_view branch =
        Unicode::trimWhitespaceAndNewlines(text.substr(kBasePrefix.size()));
    if (branch.empty()) return {Kind::uncommittedChanges, {}};
    return {Kind::baseBranch, std::string(branch)};
  }
  return {Kind::custom, std::string(text)};
}

Json ChatSlashActionRequest::toJson() const {
  return JsonObjectWriter()
      .put("command", command)
      .put("argument", argument)
      .put("baseBranch", baseBranch)
      .take();
}

ChatSlashActionRequest ChatSlashActionRequest::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatSlashActionRequest");
  return ChatSlashActionRequest{
      .command = r.required<Command>("command"),
      .argument = r.optional<std::string>("argument"),
      .baseBranch = r.optional<std::string>("baseBranch"),
  };
}

}  // namespace hx
