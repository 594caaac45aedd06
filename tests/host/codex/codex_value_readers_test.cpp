#include "host/codex/codex_value_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/json_codec.h"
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
