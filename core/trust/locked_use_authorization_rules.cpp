#include "core/trust/locked_use_authorization_rules.h"

#include <algorithm>
#include <array>

#include "core/protocol/connection_fault.h"

namespace hx::LockedUseAuthorizationRules {
namespace {

// Keys the rule store adds to every definition it keeps.
constexpr std::array<std::string_view, 5> bookkeepingKeys{"created", "modified", "identifier",
                                                          "requirement", "version"};

bool isBookkeeping(std::string_view key) {
  return std::ranges::find(bookkeepingKeys, key) != bookkeepingKeys.end();
}

// The store leaves out entries that hold their default, so their absence
// still matches what was written.
bool mayBeDropped(std::string_view key, const PropertyListValue& expected) {
  if (key == "shared") return expected == PropertyListValue(false);
  if (key == "timeout") return expected == PropertyListValue(0);
  return false;
}

}  // namespace

const Definition& pluginRule() {
  static const Definition rule{
      {"class", "evaluate-mechanisms"},
      {"mechanisms", PropertyListValue::Array{"HalvixAuthorization:remote,privileged"}},
      {"shared", false},
      {"timeout", 0},
      {"tries", 1},
  };
  return rule;
}

Definition wrapper() {
  return {
      {"class", "rule"},
      {"k-of-n", 1},
      {"rule", PropertyListValue::Array{std::string(remote), std::string(fallback)}},
  };
}

Definition normalized(Definition definition) {
  definition.erase("created");
  definition.erase("modified");
  return definition;
}

bool matchesDefinition(const Definition& current, const Definition& expected) {
  return std::ranges::all_of(expected, [&](const auto& entry) {
    const auto& [key, value] = entry;
    if (isBookkeeping(key)) return true;
    const auto found = current.find(key);
    if (found == current.end()) return mayBeDropped(key, value);
    return found->second == value;
  });
}

bool containsOwnRule(const Definition& definition) {
  const auto found = definition.find("rule");
  if (found == definition.end()) return false;
  auto isOwn = [](const PropertyListValue& name) {
    const auto* text = name.get<std::string>();
    return text != nullptr && (*text == remote || *text == fallback);
  };
  if (const auto* names = found->second.get<PropertyListValue::Array>()) {
    // A list that is not all strings is not a list of rule names.
    const bool allNames = std::ranges::all_of(
        *names, [](const PropertyListValue& v) { return v.get<std::string>() != nullptr; });
    return allNames && std::ranges::any_of(*names, isOwn);
  }
  return isOwn(found->second);
}

void validateOriginal(const Definition& definition) {
  auto refuse = [] { throw ConnectionFault::unavailable("Check system authentication settings."); };
  if (containsOwnRule(definition)) refuse();
  const auto found = definition.find("class");
  if (found == definition.end()) refuse();
  const auto* ruleClass = found->second.get<std::string>();
  if (ruleClass == nullptr ||
      (*ruleClass != "rule" && *ruleClass != "user" && *ruleClass != "evaluate-mechanisms")) {
    refuse();
  }
}

bool canRestore(const Definition& current, const Definition& installed) {
  return normalized(current) == normalized(installed);
}

}  // namespace hx::LockedUseAuthorizationRules
