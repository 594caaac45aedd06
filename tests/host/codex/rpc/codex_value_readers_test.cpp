#include "host/codex/rpc/codex_value_readers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/rpc/codex_server_version.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

TEST(CodexValueReaders, AnyInt64ValueTakesNumbersOnly) {
  const Json values = parseJson(R"({"int":42,"double":42.9,"negative":-42.9,"text":"42","null":null,
                                    "big":18446744073709551615,"huge":1e300})");
  EXPECT_EQ(anyInt64Value(&values["int"]), 42);
  EXPECT_EQ(anyInt64Value(&values["double"]), 42);
  EXPECT_EQ(anyInt64Value(&values["negative"]), -42);
  EXPECT_EQ(anyInt64Value(&values["text"]), std::nullopt);
  EXPECT_EQ(anyInt64Value(&values["null"]), std::nullopt);
  EXPECT_EQ(anyInt64Value(&values["big"]), std::nullopt);
  EXPECT_EQ(anyInt64Value(&values["huge"]), std::nullopt);
  EXPECT_EQ(anyInt64Value(nullptr), std::nullopt);
  const Json notFinite = test::naN;
  const Json infinite = -test::inf;
  EXPECT_EQ(anyInt64Value(&infinite), std::nullopt);
  EXPECT_EQ(anyInt64Value(&notFinite), std::nullopt);
}

TEST(CodexValueReaders, AnyStringValueGivesEveryValueAText) {
  const Json values = parseJson(R"({"int":42,"negative":-7,"double":42.5,"whole":3.0,"text":"a/b",
                                    "empty":"","true":true,"array":[1,"x"],"object":{"k":"v"},"null":null})");
  const std::pair<const char*, const char*> cases[] = {
      {"int", "42"},      {"negative", "-7"},          {"double", "42.5"},           {"whole", "3"},
      {"text", "a/b"},    {"empty", ""},               {"true", "1"},                {"array", R"([1,"x"])"},
      {"object", R"({"k":"v"})"}, {"null", "null"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(anyStringValue(values[key]), expected) << key;
}

struct VersionCase {
  const char* userAgent;
  std::optional<CodexServerVersion> version;
};

TEST(CodexValueReaders, ServerVersionIsTheFirstThreeNumbers) {
  const VersionCase cases[] = {
      {"codex_cli_rs/1.2.3 (Debian 12; x86_64)", CodexServerVersion{1, 2, 3}},
      {"tessary_im/0.169.0 (Linux 6.1.0; x86_64) dumb (tessary_im; 1)", CodexServerVersion{0, 169, 0}},
      {"x/10.20.30.40", CodexServerVersion{10, 20, 30}},
      {"v1.2 then 4.5.6", CodexServerVersion{4, 5, 6}},
      {"only 1.2", std::nullopt},
      {"", std::nullopt},
      {"x/99999999999999999999.1.1", std::nullopt},
      {"x/9223372036854775807.0.1", CodexServerVersion{9223372036854775807, 0, 1}},
  };
  for (const VersionCase& c : cases) EXPECT_EQ(CodexServerVersion::parse(c.userAgent), c.version) << c.userAgent;

  // Ordered by major, then minor, then patch: the project list needs 0.170.0.
  const CodexServerVersion projectList{0, 170, 0};
  EXPECT_LT((CodexServerVersion{0, 169, 9}), projectList);
  EXPECT_GE((CodexServerVersion{0, 170, 0}), projectList);
  EXPECT_GT((CodexServerVersion{1, 0, 0}), projectList);
  EXPECT_LT((CodexServerVersion{0, 170, 0}), (CodexServerVersion{0, 170, 1}));
}

TEST(CodexValueReaders, JsonObjectDictionaryReadsObjectsAndTheirText) {
  const Json values = parseJson(R"({"object":{"cmd":"ls"},"text":"{\"cmd\":\"ls\"}","array":"[1]",
                                    "words":"ls -la","number":5})");
  EXPECT_EQ(jsonObjectDictionary(&values["object"]), parseJson(R"({"cmd":"ls"})"));
  EXPECT_EQ(jsonObjectDictionary(&values["text"]), parseJson(R"({"cmd":"ls"})"));
  EXPECT_EQ(jsonObjectDictionary(&values["array"]), std::nullopt);
  EXPECT_EQ(jsonObjectDictionary(&values["words"]), std::nullopt);
  EXPECT_EQ(jsonObjectDictionary(&values["number"]), std::nullopt);
  EXPECT_EQ(jsonObjectDictionary(nullptr), std::nullopt);
}

struct PatchCase {
  const char* name;
  std::string patch;
  std::vector<std::string> paths;
};

TEST(CodexValueReaders, ExtractPatchFilePathsNamesEachFileOnce) {
  const PatchCase cases[] = {
      {"update twice, add with blanks",
       "*** Begin Patch\n*** Update File: a.txt\n@@\n-x\n+y\n*** Update File: a.txt\n@@\n-y\n+z\n"
       "*** Add File:   b.txt  \n+new\n*** End Patch",
       {"a.txt", "b.txt"}},
      {"delete, and every line break", "*** Delete File: gone\r\n*** Add File: c\u2028*** Add File: d\x0B", {"gone", "c", "d"}},
      {"prefix without a name, other headers", "*** Add File: \n*** Move to: e\n**** Add File: f\n", {}},
      {"empty", "", {}},
  };
  for (const PatchCase& c : cases) {
    EXPECT_EQ(extractPatchFilePaths(c.patch), c.paths) << c.name;
  }
}

}  // namespace
}  // namespace hx
