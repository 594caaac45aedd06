#include "core/trust/locked_use_authorization_rules.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

namespace Rules = LockedUseAuthorizationRules;
using Definition = Rules::Definition;
using Array = PropertyListValue::Array;

// What the rule store adds to every definition it keeps.
Definition withBookkeeping(Definition d) {
  d.emplace("created", 734000000.5);
  d.emplace("modified", 734000001.5);
  d.emplace("identifier", "com.example.authorization");
  d.emplace("requirement", "identifier com.example.authorization");
  d.emplace("version", 2);
  return d;
}

// The screen-unlock right as a system typically defines it before installation.
Definition priorRight() {
  return {{"class", "rule"},
          {"rule", Array{"authenticate-session-owner-or-admin"}},
          {"shared", true},
          {"comment", "The screen saver asks for this right."}};
}

TEST(LockedUseAuthorizationRules, DefinitionsHaveTheirFixedShape) {
  EXPECT_EQ(Rules::right, "system.login.screensaver");
  EXPECT_EQ(Rules::remote, "org.halvix.app.locked-use.remote");
  EXPECT_EQ(Rules::fallback, "org.halvix.app.locked-use.original");
  EXPECT_EQ(toJson(Rules::pluginRule()), parseJson(R"({"class":"evaluate-mechanisms",
                          "mechanisms":["HalvixAuthorization:remote,privileged"],
                          "shared":false,"timeout":0,"tries":1})"));
  EXPECT_EQ(toJson(Rules::wrapper()), parseJson(R"({"class":"rule","k-of-n":1,
                          "rule":["org.halvix.app.locked-use.remote",
                                  "org.halvix.app.locked-use.original"]})"));
}

TEST(LockedUseAuthorizationRules, MatchesDefinitionAsTheStoreReadsItBack) {
  auto plugin = [](auto change) {
    Definition d = Rules::pluginRule();
    change(d);
    return d;
  };
  Definition reversed = Rules::wrapper();
  reversed.at("rule") = Array{std::string(Rules::fallback), std::string(Rules::remote)};

  struct Case {
    const char* name;
    Definition current;
    Definition expected;
    bool matches;
  };
  const Case cases[] = {
      {"store bookkeeping added", withBookkeeping(Rules::pluginRule()), Rules::pluginRule(), true},
      {"wrapper with bookkeeping", withBookkeeping(Rules::wrapper()), Rules::wrapper(), true},
      {"shared and timeout dropped", plugin([](Definition& d) {
         d.erase("shared");
         d.erase("timeout");
       }),
       Rules::pluginRule(), true},
      {"extra key ignored", plugin([](Definition& d) { d.emplace("comment", "x"); }),
       Rules::pluginRule(), true},
      {"tries as real 1.0", plugin([](Definition& d) { d.at("tries") = 1.0; }), Rules::pluginRule(),
       true},
      {"shared true", plugin([](Definition& d) { d.at("shared") = true; }), Rules::pluginRule(),
       false},
      {"tries dropped", plugin([](Definition& d) { d.erase("tries"); }), Rules::pluginRule(),
       false},
      {"tries as boolean", plugin([](Definition& d) { d.at("tries") = true; }), Rules::pluginRule(),
       false},
      {"timeout 30", plugin([](Definition& d) { d.at("timeout") = 30; }), Rules::pluginRule(),
       false},
      {"other mechanism", plugin([](Definition& d) { d.at("mechanisms") = Array{"builtin:x"}; }),
       Rules::pluginRule(), false},
      {"class as array",
       plugin([](Definition& d) { d.at("class") = Array{"evaluate-mechanisms"}; }),
       Rules::pluginRule(), false},
      {"rule names reversed", reversed, Rules::wrapper(), false},
      {"wrapper against the plug-in rule", Rules::wrapper(), Rules::pluginRule(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules::matchesDefinition(c.current, c.expected), c.matches) << c.name;
  }

  // Only the defaults may be missing: "shared" true or "timeout" 30 must be there.
  Definition strict = Rules::pluginRule();
  strict.at("shared") = true;
  EXPECT_FALSE(Rules::matchesDefinition({}, strict));
  EXPECT_FALSE(Rules::matchesDefinition({}, {{"timeout", 30}}));
  EXPECT_TRUE(Rules::matchesDefinition({}, {{"timeout", 0}, {"shared", false}}));
}

TEST(LockedUseAuthorizationRules, ContainsOwnRuleReadsListsAndSingleNames) {
  struct Case {
    const char* name;
    Definition definition;
    bool contains;
  };
  const Case cases[] = {
      {"wrapper", Rules::wrapper(), true},
      {"single fallback name", {{"rule", std::string(Rules::fallback)}}, true},
      {"single remote name", {{"rule", std::string(Rules::remote)}}, true},
      {"list with remote last", {{"rule", Array{"a", std::string(Rules::remote)}}}, true},
      {"prior right", priorRight(), false},
      {"no rule key", Rules::pluginRule(), false},
      {"rule as number", {{"rule", 1}}, false},
      {"list that is not all names", {{"rule", Array{std::string(Rules::remote), 1}}}, false},
      {"prefix of a name", {{"rule", "org.halvix.app.locked-use"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules::containsOwnRule(c.definition), c.contains) << c.name;
  }
}

TEST(LockedUseAuthorizationRules, ValidateOriginalAcceptsOnlyPlainClassesNotYetWrapped) {
  const std::vector<std::pair<const char*, Definition>> accepted = {
      {"rule", priorRight()},
      {"user with other keys", {{"class", "user"}, {"group", "admin"}, {"timeout", 300}}},
      {"evaluate-mechanisms", {{"class", "evaluate-mechanisms"}, {"mechanisms", Array{"a:b"}}}},
  };
  for (const auto& [name, definition] : accepted) {
    EXPECT_NO_THROW(Rules::validateOriginal(definition)) << name;
  }

  Definition ownFallback = priorRight();
  ownFallback.at("rule") = std::string(Rules::fallback);
  const std::vector<std::pair<const char*, Definition>> refused = {
      {"the wrapper itself", Rules::wrapper()},
      {"names Halvix's fallback", ownFallback},
      {"no class", {{"rule", Array{"authenticate-session-owner"}}}},
      {"class not a string", {{"class", 1}}},
      {"class allow", {{"class", "allow"}}},
      {"class Rule in other case", {{"class", "Rule"}}},
  };
  for (const auto& [name, definition] : refused) {
    try {
      Rules::validateOriginal(definition);
      ADD_FAILURE() << name << " was accepted";
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(fault, ConnectionFault::unavailable("Check system authentication settings."))
          << name;
      EXPECT_STREQ(fault.what(), "Check system authentication settings.");
    }
  }
}

TEST(LockedUseAuthorizationRules, CanRestoreIgnoresOnlyTimeStamps) {
  const Definition installed = withBookkeeping(Rules::wrapper());
  Definition touched = installed;
  touched.at("created") = 1.0;
  touched.at("modified") = 2.0;
  touched.erase("modified");
  EXPECT_TRUE(Rules::canRestore(touched, installed));
  EXPECT_EQ(Rules::normalized(installed).count("created"), 0u);
  EXPECT_EQ(Rules::normalized(installed).count("identifier"), 1u);

  for (const char* key : {"version", "identifier", "requirement"}) {
    Definition changed = installed;
    changed.at(key) = "changed";
    EXPECT_FALSE(Rules::canRestore(changed, installed)) << key;
    changed.erase(key);
    EXPECT_FALSE(Rules::canRestore(changed, installed)) << key << " removed";
  }
  Definition extra = installed;
  extra.emplace("comment", "added by someone else");
  EXPECT_FALSE(Rules::canRestore(extra, installed));
  EXPECT_FALSE(Rules::canRestore(priorRight(), installed));
}

}  // namespace
}  // namespace hx
