#include "core/chat/codex_model_config.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

CodexModelOption option(std::string id, std::string name, std::vector<std::string> efforts = {},
                        std::string defaultEffort = "", bool isDefault = false) {
  return CodexModelOption{.id = std::move(id),
                          .displayName = std::move(name),
                          .efforts = std::move(efforts),
                          .defaultEffort = std::move(defaultEffort),
                          .isDefault = isDefault};
}

TEST(CodexModelOption, NamesAndImages) {
  const struct {
    const char* displayName;
    const char* shortName;
  } names[] = {
      {"GPT-5 \u00B7 fast", "GPT-5"},
      {"  GPT-5  ", "GPT-5"},
      {"GPT-5 \u00B7 a \u00B7 b", "GPT-5"},
      {"GPT\u00B7x", "GPT\u00B7x"},  // no blanks around the dot: no suffix
      {"", "model-id"},
      {" \n\t", "model-id"},
  };
  for (const auto& n : names) {
    EXPECT_EQ(option("model-id", n.displayName).shortDisplayName(), n.shortName) << n.displayName;
  }

  CodexModelOption o = option("m", "M");
  EXPECT_TRUE(o.acceptsImages());
  o.inputModalities = std::vector<std::string>{};
  EXPECT_FALSE(o.acceptsImages());
  o.inputModalities = std::vector<std::string>{"text", "Image"};
  EXPECT_FALSE(o.acceptsImages());
  o.inputModalities = std::vector<std::string>{"text", "image"};
  EXPECT_TRUE(o.acceptsImages());
}

TEST(CodexModelOption, EffortLabels) {
  const struct {
    const char* effort;
    const char* shortLabel;
    const char* fullLabel;
  } labels[] = {
      {"none", "Off", "None"},     {"min", "Min", "Minimal"},      {"minimal", "Min", "Minimal"},
      {"low", "Low", "Low"},       {"MEDIUM", "Medium", "Medium"}, {"High", "High", "High"},
      {"xhigh", "XHigh", "XHigh"}, {"max", "Max", "Max"},          {"ultra", "Ultra", "Ultra"},
      {"Turbo", "Turbo", "Turbo"}, {" high", " high", " high"},    {"", "", ""},
  };
  for (const auto& l : labels) {
    EXPECT_EQ(CodexModelOption::shortEffortLabel(l.effort), l.shortLabel) << l.effort;
    EXPECT_EQ(CodexModelOption::effortLabel(l.effort), l.fullLabel) << l.effort;
  }
}

TEST(CodexAccessConfig, SettingLabelsAndCanonicalIDs) {
  const struct {
    std::optional<std::string> id;
    const char* label;
    std::optional<std::string> canonical;
  } cases[] = {
      {std::nullopt, "Default", std::nullopt},
      {"read-only", "Read only", "read-only"},
      {":read-only", "Read only", "read-only"},
      {" read-only", " read-only", "read-only"},
      {"workspace-write", "Workspace", "workspace-write"},
      {":workspace", "Workspace", "workspace-write"},
      {":workspace-write", ":workspace-write", std::nullopt},
      {"danger-full-access", "Full access", "danger-full-access"},
      {":danger-full-access", "Full access", "danger-full-access"},
      {"on-request", "Ask", std::nullopt},
      {"untrusted", "Ask when needed", std::nullopt},
      {"never", "Never", std::nullopt},
      {"granular", "Custom", std::nullopt},
      {"Read-Only", "Read-Only", std::nullopt},
      {"my-profile", "my-profile", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexSettingLabel(c.id), c.label) << c.id.value_or("(none)");
    EXPECT_EQ(CodexAccessConfig::canonicalAccessID(c.id), c.canonical) << c.id.value_or("(none)");
  }
  EXPECT_EQ(CodexAccessConfig::defaultAccessIDs[1], "workspace-write");
  EXPECT_EQ(CodexAccessConfig::defaultApprovalPolicies[0], "on-request");
}

struct SummaryCase {
  const char* name;
  CodexModelConfigSummary summary;
  std::optional<std::string> selectedID;
  std::optional<std::string> modelID;
  std::optional<std::string> effort;
  const char* compact;
  const char* detailed;
};

TEST(CodexModelConfigSummary, SelectionEffortAndLabels) {
  const auto gpt =
      option("gpt-5", "GPT-5 \u00B7 latest", {"low", "medium", "high"}, "medium", true);
  const auto mini = option("mini", "Mini", {"low", "high"}, "");
  const auto bare = option("bare", "", {}, "");
  const std::vector<SummaryCase> cases = {
      {"selected model nobody offers",
       {.selectedModel = "custom", .selectedEffort = "high", .availableModels = {gpt}},
       std::nullopt,
       "custom",
       "high",
       "custom \u00B7 High",
       "custom\uFF08High\uFF09"},
      {"unknown model without effort",
       {.selectedModel = "custom", .availableModels = {gpt}},
       std::nullopt,
       "custom",
       std::nullopt,
       "custom",
       "custom"},
      {"no selection: the default model and its effort",
       {.availableModels = {mini, gpt}},
       "gpt-5",
       "gpt-5",
       "medium",
       "GPT-5 \u00B7 Medium",
       "GPT-5\uFF08Medium\uFF09"},
      {"no selection and no default: the first model, its first effort",
       {.selectedModel = "", .availableModels = {mini, bare}},
       "mini",
       "mini",
       "low",
       "Mini \u00B7 Low",
       "Mini\uFF08Low\uFF09"},
      {"nothing offered", {}, std::nullopt, std::nullopt, std::nullopt, "Default model", "Default"},
      {"stored effort in capitals stays as stored",
       {.selectedModel = "gpt-5", .selectedEffort = "HIGH", .availableModels = {gpt}},
       "gpt-5",
       "gpt-5",
       "HIGH",
       "GPT-5 \u00B7 High",
       "GPT-5\uFF08High\uFF09"},
      {"effort the model does not list falls back to its default",
       {.selectedModel = "gpt-5", .selectedEffort = "ultra", .availableModels = {gpt}},
       "gpt-5",
       "gpt-5",
       "medium",
       "GPT-5 \u00B7 Medium",
       "GPT-5\uFF08Medium\uFF09"},
      {"or to its first effort when the default is empty",
       {.selectedModel = "mini", .selectedEffort = "max", .availableModels = {gpt, mini}},
       "mini",
       "mini",
       "low",
       "Mini \u00B7 Low",
       "Mini\uFF08Low\uFF09"},
      {"a model without efforts takes any stored effort",
       {.selectedModel = "bare", .selectedEffort = "turbo", .availableModels = {bare}},
       "bare",
       "bare",
       "turbo",
       "bare \u00B7 turbo",
       "bare\uFF08turbo\uFF09"},
      {"a model without efforts or default has none",
       {.selectedModel = "bare", .availableModels = {bare}},
       "bare",
       "bare",
       std::nullopt,
       "bare",
       "bare"},
  };
  for (const SummaryCase& c : cases) {
    const auto selected = c.summary.selectedOption();
    EXPECT_EQ(selected ? std::optional(selected->id) : std::nullopt, c.selectedID) << c.name;
    EXPECT_EQ(c.summary.effectiveModelID(), c.modelID) << c.name;
    EXPECT_EQ(c.summary.effectiveEffort(), c.effort) << c.name;
    EXPECT_EQ(c.summary.compactLabel(), c.compact) << c.name;
    EXPECT_EQ(c.summary.detailedLabel(), c.detailed) << c.name;
  }
}

TEST(CodexModelConfig, Json) {
  const CodexModelConfigSummary summary{
      .selectedModel = "gpt-5",
      .availableModels = {option("gpt-5", "GPT-5", {"low"}, "low", true)},
      .access =
          CodexAccessConfig{.selected = "workspace-write",
                            .profiles = {{"read-only", "Read", true}, {"x", std::nullopt, false}},
                            .approvals = {"never"},
                            .namedProfiles = false},
      .version = "v1",
  };
  const std::string text = encodeJson(summary);
  EXPECT_EQ(text,
            R"({"selectedModel":"gpt-5","availableModels":[{"id":"gpt-5","displayName":"GPT-5",)"
            R"("description":"","efforts":["low"],"defaultEffort":"low","isDefault":true}],)"
            R"("access":{"selected":"workspace-write","profiles":[{"id":"read-only",)"
            R"("description":"Read","allowed":true},{"id":"x","allowed":false}],)"
            R"("approvals":["never"],"namedProfiles":false},"version":"v1"})");
  EXPECT_EQ(decodeJson<CodexModelConfigSummary>(text), summary);

  const auto bare = decodeJson<CodexModelConfigSummary>(R"({"availableModels":[],"access":null})");
  EXPECT_FALSE(bare.access);
  EXPECT_EQ(encodeJson(bare), R"({"availableModels":[]})");

  for (
      const char* refused : {
          R"({})",
          R"({"availableModels":[{"id":"m","displayName":"","description":"","efforts":[],"defaultEffort":""}]})",
          R"({"availableModels":[],"access":{"profiles":[],"approvals":[]}})",
          R"({"availableModels":[],"access":{"profiles":[{"id":"p"}],"approvals":[],"namedProfiles":true}})",
          R"({"availableModels":[],"selectedModel":5})",
      }) {
    EXPECT_THROW(decodeJson<CodexModelConfigSummary>(refused), DecodeError) << refused;
  }

  const CodexConfigEdit edit{
      .model = "m", .effort = "high", .threadScoped = true, .expectedVersion = "v"};
  EXPECT_EQ(encodeJson(edit),
            R"({"model":"m","effort":"high","threadScoped":true,"expectedVersion":"v"})");
  EXPECT_EQ(decodeJson<CodexConfigEdit>(encodeJson(edit)), edit);
  EXPECT_EQ(decodeJson<CodexConfigEdit>(R"({"collaborationMode":"plan","access":null})"),
            (CodexConfigEdit{.collaborationMode = "plan"}));
  EXPECT_EQ(encodeJson(CodexConfigEdit{}), "{}");
  EXPECT_THROW(decodeJson<CodexConfigEdit>(R"({"threadScoped":"yes"})"), DecodeError);
}

}  // namespace
}  // namespace hx
