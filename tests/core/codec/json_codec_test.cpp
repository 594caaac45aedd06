#include "core/codec/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/codec/canonical_json.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

enum class Color { red, blue };
enum class Level { low, high };

}  // namespace

template <>
struct RawValues<Color> {
  static constexpr std::array table{std::pair{Color::red, std::string_view("red")},
                                    std::pair{Color::blue, std::string_view("blue")}};
};
template <>
struct RawValues<Level> {
  static constexpr std::array table{std::pair{Level::low, 15}, std::pair{Level::high, 60}};
};

namespace {

// A record with one field of every kind the codec knows.
struct Sample {
  std::int64_t count = 0;
  std::optional<std::int32_t> small;
  double ratio = 0;
  std::string name;
  std::optional<Bytes> blob;
  std::optional<Uuid> id;
  std::optional<Color> color;
  std::optional<Level> level;
  std::optional<std::vector<std::string>> tags;

  Json toJson() const {
    return JsonObjectWriter()
        .put("count", count)
        .put("small", small)
        .put("ratio", ratio)
        .put("name", name)
        .put("blob", blob)
        .put("id", id)
        .put("color", color)
        .put("level", level)
        .put("tags", tags)
        .take();
  }
  static Sample fromJson(const Json& json) {
    JsonObjectReader r(json, "Sample");
    return Sample{
        .count = r.required<std::int64_t>("count"),
        .small = r.optional<std::int32_t>("small"),
        .ratio = r.required<double>("ratio"),
        .name = r.required<std::string>("name"),
        .blob = r.optional<Bytes>("blob"),
        .id = r.optional<Uuid>("id"),
        .color = r.optional<Color>("color"),
        .level = r.optional<Level>("level"),
        .tags = r.optional<std::vector<std::string>>("tags"),
    };
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr std::string_view baseFields = R"("count":1,"ratio":0.5,"name":"n")";

std::string withBase(std::string_view extra) {
  std::string text = "{" + std::string(baseFields);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(JsonCodec, WritesFieldsInOrderAndLeavesAbsentOptionalsOut) {
  Sample s{.count = 1, .ratio = 0.5, .name = "n"};
  EXPECT_EQ(encodeJson(s), R"({"count":1,"ratio":0.5,"name":"n"})");

  s.small = 7;
  s.blob = Bytes{1, 2, 3};
  s.id = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.color = Color::blue;
  s.level = Level::high;
  s.tags = std::vector<std::string>{};
  EXPECT_EQ(encodeJson(s),
            R"({"count":1,"small":7,"ratio":0.5,"name":"n","blob":"AQID",)"
            R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E","color":"blue","level":60,"tags":[]})");
  EXPECT_EQ(decodeJson<Sample>(encodeJson(s)), s);
}

struct GoodCase {
  std::string_view name;
  std::string text;
  Sample expected;
};

TEST(JsonCodec, ReadsGoodInput) {
  const Sample base{.count = 1, .ratio = 0.5, .name = "n"};
  auto with = [&](auto change) {
    Sample s = base;
    change(s);
    return s;
  };
  const GoodCase cases[] = {
      {"null reads as absent", withBase(R"("small":null,"blob":null,"tags":null)"), base},
      {"unknown keys ignored", withBase(R"("future":{"x":[1,2]},"other":true)"), base},
      {"key order is free", R"({"name":"n","ratio":0.5,"count":1})", base},
      {"lower-case UUID", withBase(R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e")"),
       with([](Sample& s) { s.id = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"); })},
      {"integral float for an integer", R"({"count":3.0,"ratio":0.5,"name":"n"})",
       with([](Sample& s) { s.count = 3; })},
      {"integer for a double", R"({"count":1,"ratio":2,"name":"n"})",
       with([](Sample& s) { s.ratio = 2; })},
      {"largest int64", R"({"count":9223372036854775807,"ratio":0.5,"name":"n"})",
       with([](Sample& s) { s.count = std::numeric_limits<std::int64_t>::max(); })},
      {"smallest int64", R"({"count":-9223372036854775808,"ratio":0.5,"name":"n"})",
       with([](Sample& s) { s.count = std::numeric_limits<std::int64_t>::min(); })},
      {"empty list is present", withBase(R"("tags":[])"),
       with([](Sample& s) { s.tags = std::vector<std::string>{}; })},
      {"numeric raw value", withBase(R"("level":15)"),
       with([](Sample& s) { s.level = Level::low; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeJson<Sample>(c.text), c.expected);
  }
}

struct BadCase {
  std::string_view name;
  std::string text;
};

TEST(JsonCodec, RefusesBadInputWhole) {
  const BadCase cases[] = {
      {"missing required key", R"({"count":1,"ratio":0.5})"},
      {"null for a required key", R"({"count":1,"ratio":0.5,"name":null})"},
      {"string for an integer", R"({"count":"1","ratio":0.5,"name":"n"})"},
      {"fraction for an integer", R"({"count":1.5,"ratio":0.5,"name":"n"})"},
      {"2^63 for an int64", R"({"count":9223372036854775808,"ratio":0.5,"name":"n"})"},
      {"huge float for an int64", R"({"count":1e300,"ratio":0.5,"name":"n"})"},
      {"out of int32 range", withBase(R"("small":2147483648)")},
      {"bool for a double", R"({"count":1,"ratio":true,"name":"n"})"},
      {"number for a string", R"({"count":1,"ratio":0.5,"name":5})"},
      {"bad base64", withBase(R"("blob":"AQI")")},
      {"base64 with a line break", withBase(R"("blob":"AQID\n")")},
      {"bad UUID", withBase(R"("id":"0f8fad5b-d9cb-469f-a165-70867728950")")},
      {"UUID without hyphens", withBase(R"("id":"0f8fad5bd9cb469fa16570867728950e0000")")},
      {"unknown raw value", withBase(R"("color":"green")")},
      {"raw value of the wrong type", withBase(R"("level":"15")")},
      {"unknown numeric raw value", withBase(R"("level":30)")},
      {"wrong element type", withBase(R"("tags":["a",1])")},
      {"array for the record", R"([1,2])"},
      {"NaN literal", R"({"count":1,"ratio":NaN,"name":"n"})"},
      {"malformed text", R"({"count":1,)"},
      {"invalid UTF-8", "{\"count\":1,\"ratio\":0.5,\"name\":\"\xff\"}"},
      {"invalid UTF-8 in a key", "{\"count\":1,\"ratio\":0.5,\"name\":\"n\",\"\xff\":1}"},
      {"cut inside a character", "{\"count\":1,\"ratio\":0.5,\"name\":\"\xe6\x97"},
      {"a long text for the record, cut inside a character", "\"" + std::string(38, 'a') + "\xe6\x97\xa5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeJson<Sample>(c.text);
      ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
      // Refusals are answered and logged: their text is UTF-8 whatever came.
      EXPECT_TRUE(Unicode::isValidUtf8(e.what())) << e.what();
    }
  }
}

TEST(JsonCodec, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a stray byte", "a\xff", "a\xef\xbf\xbd"},
      {"a character cut short", "\xe6\x97", "\xef\xbf\xbd"},
      {"valid text stays", "\xe6\x97\xa5", "\xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = encodeJson(Sample{.count = 1, .name = c.text});
    EXPECT_TRUE(Unicode::isValidUtf8(out));
    EXPECT_EQ(decodeJson<Sample>(out).name, c.written);
    EXPECT_EQ(dumpJson(Json{{c.text, 1}}), "{\"" + c.written + "\":1}");
  }
}

TEST(JsonCodec, RefusesNonFiniteNumbersWhenWriting) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Sample s{.count = 1, .ratio = bad, .name = "n"};
    EXPECT_THROW(encodeJson(s), EncodeError);
  }
}

TEST(JsonCodec, SingleKeyObjectRefusesAnyOtherShape) {
  const std::string_view bad[] = {"{}", R"({"a":{},"b":{}})", "[]", R"("a")", "null"};
  for (auto text : bad) {
    try {
      singleKeyObject(parseJson(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << text;
    }
  }
  const Json one = parseJson(R"({"move":{"_0":1}})");
  auto [key, value] = singleKeyObject(one);
  EXPECT_EQ(key, "move");
  EXPECT_EQ(value["_0"], 1);
}

TEST(JsonCodec, SingleCaseObjectCountsOnlyCaseNames) {
  constexpr std::array<std::string_view, 2> caseNames{"move", "key"};
  const std::string_view refused[] = {"{}", R"({"move":{},"key":{}})", R"({"other":{}})", "[]",
                                      "null"};
  for (auto text : refused) {
    try {
      singleCaseObject(parseJson(text), caseNames);
      ADD_FAILURE() << text << " was accepted";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << text;
    }
  }
  const Json withExtra = parseJson(R"({"note":1,"key":{"hid":4}})");
  auto [index, value] = singleCaseObject(withExtra, caseNames);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value["hid"], 4);
}

TEST(JsonCodec, RawValueHelpers) {
  EXPECT_EQ(rawValue(Level::high), 60);
  EXPECT_EQ(fromRawValue<Level>(15), Level::low);
  EXPECT_EQ(fromRawValue<Level>(16), std::nullopt);
  EXPECT_EQ(fromRawValue<Color>(std::string_view("blue")), Color::blue);
  EXPECT_EQ(allCases<Color>(), (std::array{Color::red, Color::blue}));
}

struct CanonicalCase {
  std::string_view name;
  std::string input;
  std::string_view canonical;
};

TEST(CanonicalJson, SortsKeysEscapesSolidusAndStaysCompact) {
  const CanonicalCase cases[] = {
      {"keys sorted at every depth", R"({"b":1,"a":{"z":true,"y":null}})",
       R"({"a":{"y":null,"z":true},"b":1})"},
      {"byte order, upper case first", R"({"b":1,"B":2,"a":3,"_":4})",
       R"({"B":2,"_":4,"a":3,"b":1})"},
      {"non-ASCII keys sort after ASCII", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"solidus escaped", R"({"url":"https://a/b"})", R"({"url":"https:\/\/a\/b"})"},
      {"controls escaped", "{\"t\":\"a\\tb\\u0001\\n\"}", R"({"t":"a\tb\u0001\n"})"},
      {"UTF-8 kept", "{\"t\":\"caf\xC3\xA9\"}", "{\"t\":\"caf\xC3\xA9\"}"},
      {"arrays keep order", R"([3,1,2])", R"([3,1,2])"},
      {"integral double as integer", R"({"t":700000000.0})", R"({"t":700000000})"},
      {"fraction kept", R"({"t":0.25})", R"({"t":0.25})"},
      {"small fraction without exponent", R"({"t":1e-7})", R"({"t":0.0000001})"},
      {"large whole number without exponent", R"({"t":1e22})", R"({"t":10000000000000000000000})"},
      {"negative integer", R"({"t":-5})", R"({"t":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalJson(parseJson(c.input)), c.canonical);
  }
}

TEST(CanonicalJson, SameBytesWhateverTheInputOrder) {
  const Json a = parseJson(R"({"x":1,"y":[{"q":1,"p":2}],"w":"/"})");
  const Json b = parseJson(R"({"w":"/","y":[{"p":2,"q":1}],"x":1})");
  EXPECT_EQ(canonicalJson(a), canonicalJson(b));
}

TEST(CanonicalJson, RefusesNonFinite) {
  Json j = Json::object();
  j["x"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(canonicalJson(j), EncodeError);
}

}  // namespace
}  // namespace hx
