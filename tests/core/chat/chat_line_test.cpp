#include "core/chat/chat_line.h"

#include <gtest/gtest.h>

#include <limits>

#include <set>

#include "core/chat/catalog_records.h"
#include "core/chat/line_milliseconds.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

const Uuid kID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

TEST(ChatLine, MinimalObjectTakesItsDefaults) {
  const WallTime before = WallTime::now();
  const auto line = decodeJson<ChatLine>(R"({"role":"user","text":"hi","unknown":[1]})");
  const WallTime after = WallTime::now();
  EXPECT_GE(line.date, before);
  EXPECT_LE(line.date, after);
  EXPECT_EQ(line.origin, MessageOrigin::client);
  EXPECT_EQ(line.turnSequence, 0);
  EXPECT_FALSE(line.delivery || line.attachment || line.codexTurnID || line.isReplyPreview ||
               line.changeRevision || line.codexItemID || line.isStreaming || line.isCommentary ||
               line.turnTrace);

  const Json json = line.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "role", "text", "date", "origin", "turnSequence"}));

  // Each decode without an id draws a new one.
  EXPECT_NE(decodeJson<ChatLine>(R"({"role":"user","text":"hi"})").id,
            decodeJson<ChatLine>(R"({"role":"user","text":"hi"})").id);
}

TEST(ChatLine, FullLineRoundTripsWithDatesFrom2001) {
  const ChatLine line{
      .id = kID,
      .role = "trace",
      .text = "",
      .date = WallTime::fromReferenceSeconds(700000000.125),
      .delivery = ChatDeliveryState::sending,
      .attachment = ChatAttachmentMeta{.kind = "photo",
                                       .names = {"a.png", "b.png"},
                                       .totalBytes = 1234,
                                       .localFiles = std::vector<std::string>{"x"},
                                       .transferID = kID},
      .origin = MessageOrigin::host,
      .codexTurnID = "turn",
      .turnSequence = 3,
      .isReplyPreview = false,
      .changeRevision = 2,
      .codexItemID = "item",
      .isStreaming = true,
      .isCommentary = false,
      .turnTrace = ChatTurnTrace{.turnID = "turn"},
  };
  const std::string text = encodeJson(line);
  EXPECT_EQ(text,
            R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","role":"trace","text":"",)"
            R"("date":700000000.125,"delivery":"sending","attachment":{"kind":"photo",)"
            R"("names":["a.png","b.png"],"totalBytes":1234,"localFiles":["x"],)"
            R"("transferID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"origin":"host",)"
            R"("codexTurnID":"turn","turnSequence":3,"isReplyPreview":false,"changeRevision":2,)"
            R"("codexItemID":"item","isStreaming":true,"isCommentary":false,)"
            R"("turnTrace":{"turnID":"turn","segmentIndex":0,"turnSequence":0,"steps":[],)"
            R"("turnStatus":"completed","hasFinalAnswer":false,"revision":0}})");
  EXPECT_EQ(decodeJson<ChatLine>(text), line);

  // Lower-case UUIDs and integer dates read too.
  const auto lower = decodeJson<ChatLine>(
      R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","role":"user","text":"","date":0})");
  EXPECT_EQ(lower.id, kID);
  EXPECT_EQ(lower.date, WallTime::fromReferenceSeconds(0));
}

TEST(ChatLine, RefusedObjectsNameTheirKey) {
  const struct {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"text":"x"})", "ChatLine.role"},
      {R"({"role":"user"})", "ChatLine.text"},
      {R"({"role":"user","text":null})", "ChatLine.text"},
      {R"({"role":"user","text":"x","origin":"server"})", "ChatLine.origin"},
      {R"({"role":"user","text":"x","delivery":"read"})", "ChatLine.delivery"},
      {R"({"role":"user","text":"x","id":"not-a-uuid"})", "ChatLine.id"},
      {R"({"role":"user","text":"x","date":"2024-01-01"})", "ChatLine.date"},
      {R"({"role":"user","text":"x","isStreaming":1})", "ChatLine.isStreaming"},
      {R"({"role":"user","text":"x","attachment":{"kind":"file","names":[]}})", "totalBytes"},
      {R"({"role":"user","text":"x","turnTrace":{"steps":[]}})", "turnID"},
  };
  for (const auto& c : cases) {
    try {
      decodeJson<ChatLine>(c.json);
      ADD_FAILURE() << c.json;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // Null is absent for every optional key.
  const auto nulls = decodeJson<ChatLine>(
      R"({"id":null,"role":"user","text":"x","date":null,"delivery":null,"origin":null,)"
      R"("turnSequence":null,"isReplyPreview":null,"turnTrace":null,"attachment":null})");
  EXPECT_EQ(nulls.origin, MessageOrigin::client);
  EXPECT_FALSE(nulls.isReplyPreview);
}

TEST(ChatLine, OriginsAndLocalOnly) {
  for (const auto origin : allCases<MessageOrigin>()) {
    const std::string json = std::string(R"({"role":"user","text":"","origin":")") +
                             std::string(rawValue(origin)) + "\"}";
    const auto line = decodeJson<ChatLine>(json);
    EXPECT_EQ(line.origin, origin);
    EXPECT_EQ(line.toJson()["origin"], rawValue(origin));
  }
  EXPECT_EQ(fromRawValue<MessageOrigin>(std::string_view("localOnly")), MessageOrigin::localOnly);
  EXPECT_FALSE(fromRawValue<MessageOrigin>(std::string_view("local")));

  ChatLine line{.role = "user", .origin = MessageOrigin::host};
  EXPECT_FALSE(line.isLocalOnly());
  line.setLocalOnly(true);
  EXPECT_EQ(line.origin, MessageOrigin::localOnly);
  EXPECT_TRUE(line.isLocalOnly());
  line.origin = MessageOrigin::host;
  line.setLocalOnly(false);
  EXPECT_EQ(line.origin, MessageOrigin::client);
}

TEST(ChatLine, StableIdentifier) {
  const Uuid id = ChatLine::stableID("thread", "turn", 0, "assistant");
  EXPECT_EQ(id, ChatLine::stableID("thread", "turn", 0, "assistant"));
  // SHA-256("halvix.turnline.v1:thread:turn:0:assistant"), first 16 bytes,
  // version 5 and the RFC 4122 variant set.
  EXPECT_EQ(id.toString(), "B371B846-9D5E-574B-B3EC-20E3F75B2205");

  const std::set<Uuid> others = {
      id,
      ChatLine::stableID("thread2", "turn", 0, "assistant"),
      ChatLine::stableID("thread", "turn2", 0, "assistant"),
      ChatLine::stableID("thread", "turn", 1, "assistant"),
      ChatLine::stableID("thread", "turn", -1, "assistant"),
      ChatLine::stableID("thread", "turn", 0, "trace"),
      ChatLine::stableID("", "", 0, "user"),
      // The parts are joined without escaping: only the separators keep these apart.
      ChatLine::stableID("a:b", "c", 0, "user"),
      ChatLine::stableID("a", "b:c", 0, "user"),
  };
  EXPECT_EQ(others.size(), 8u);  // the last two collide by design
  for (const Uuid& u : others) {
    const std::string text = u.toString();
    EXPECT_EQ(text[14], '5') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
  }
}

TEST(ChatLine, Queries) {
  const auto line = [](std::string role, std::optional<std::string> turn,
                       std::optional<bool> preview = std::nullopt) {
    return ChatLine{
        .role = std::move(role), .codexTurnID = std::move(turn), .isReplyPreview = preview};
  };
  const std::vector<ChatLine> none;
  EXPECT_FALSE(hasAssistantLine(none));
  EXPECT_FALSE(hasTraceLine(none, "t"));
  EXPECT_FALSE(hasFinalAssistantLine(none, "t"));
  EXPECT_FALSE(hasCodexTurnContent(none));

  const std::vector<ChatLine> plain = {line("user", {}), line("assistant", {})};
  EXPECT_TRUE(hasAssistantLine(plain));
  EXPECT_FALSE(hasCodexTurnContent(plain));
  EXPECT_TRUE(hasCodexTurnContent(std::vector{line("system", "t")}));
  EXPECT_TRUE(hasCodexTurnContent(std::vector{line("trace", {})}));

  const std::vector<ChatLine> turn = {line("trace", "t"), line("assistant", "t", true),
                                      line("Assistant", "u")};
  EXPECT_TRUE(hasTraceLine(turn, "t"));
  EXPECT_FALSE(hasTraceLine(turn, "T"));
  EXPECT_FALSE(hasFinalAssistantLine(turn, "t"));  // only a preview
  EXPECT_FALSE(hasFinalAssistantLine(turn, "u"));  // roles compare exactly
  EXPECT_TRUE(hasFinalAssistantLine(std::vector{line("assistant", "t", false)}, "t"));
  EXPECT_TRUE(hasFinalAssistantLine(std::vector{line("assistant", "t")}, "t"));
}

TEST(ChatChoiceAndAttachment, RequiredKeys) {
  EXPECT_EQ(decodeJson<ChatChoice>(R"({"id":"p","name":"Project"})"), (ChatChoice{"p", "Project"}));
  EXPECT_THROW(decodeJson<ChatChoice>(R"({"id":"p"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatChoice>(R"({"name":"p"})"), DecodeError);

  const auto meta =
      decodeJson<ChatAttachmentMeta>(R"({"kind":"file","names":["a"],"totalBytes":3})");
  EXPECT_EQ(encodeJson(meta), R"({"kind":"file","names":["a"],"totalBytes":3})");
  for (const char* refused : {R"({"names":[],"totalBytes":0})", R"({"kind":"file","totalBytes":0})",
                              R"({"kind":"file","names":[]})",
                              R"({"kind":"file","names":[],"totalBytes":0,"transferID":"x"})"}) {
    EXPECT_THROW(decodeJson<ChatAttachmentMeta>(refused), DecodeError) << refused;
  }
}

TEST(CatalogRecords, ThreadSummaries) {
  const auto summary =
      decodeJson<CatalogSessionSummary>(R"({"threadID":"t","title":"T","updatedAtMs":1500})");
  EXPECT_EQ(summary.preview, "");
  EXPECT_FALSE(summary.isRunning);
  EXPECT_EQ(encodeJson(summary),
            R"({"threadID":"t","title":"T","updatedAtMs":1500,"preview":"","isRunning":false})");
  EXPECT_DOUBLE_EQ(summary.updatedAt().unixSeconds(), 1.5);
  EXPECT_EQ(
      decodeJson<CatalogSessionSummary>(
          R"({"threadID":"t","title":"T","updatedAtMs":1500,"preview":null,"isRunning":null})"),
      summary);

  // Zero and below are the distant past: 0001-01-01 UTC.
  for (std::int64_t ms : {0, -5}) {
    EXPECT_EQ((CatalogSessionSummary{.updatedAtMs = ms}).updatedAt().referenceSeconds(),
              -63114076800.0);
  }

  EXPECT_THROW(decodeJson<CatalogSessionSummary>(R"({"threadID":"t","title":"T"})"), DecodeError);
  EXPECT_THROW(decodeJson<CatalogProjectNode>(
                   R"({"projectID":"p","name":"P","sessions":[{"threadID":"t","title":"T"}]})"),
               DecodeError);
  const auto empty =
      decodeJson<CatalogProjectNode>(R"({"projectID":"p","name":"P","sessions":[]})");
  EXPECT_TRUE(empty.sessions.empty());
  EXPECT_THROW(decodeJson<CatalogProjectNode>(R"({"projectID":"p","name":"P"})"), DecodeError);

  const CatalogProjectNode node{"p", "P", {summary, {"u", "U", 7, "pre", true}}};
  EXPECT_EQ(decodeJson<CatalogProjectNode>(encodeJson(node)), node);
}

TEST(CatalogRecords, ArchivedThreads) {
  const auto archived = decodeJson<ArchivedThreadSummary>(
      R"({"threadID":"t","title":"T","preview":"p","cwd":"/w","updatedAtMs":9})");
  EXPECT_FALSE(archived.projectName);
  EXPECT_EQ(encodeJson(archived),
            R"({"threadID":"t","title":"T","preview":"p","cwd":"/w","updatedAtMs":9})");
  ArchivedThreadSummary named = archived;
  named.projectName = "P";
  EXPECT_EQ(decodeJson<ArchivedThreadSummary>(encodeJson(named)), named);
  EXPECT_THROW(decodeJson<ArchivedThreadSummary>(
                   R"({"threadID":"t","title":"T","preview":"p","updatedAtMs":9})"),
               DecodeError);
}

TEST(LineMilliseconds, DatesPastTheRangeAreHeldAtItsEnds) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  constexpr auto least = std::numeric_limits<std::int64_t>::min();
  const struct {
    double unixSeconds;
    std::int64_t expected;
  } cases[] = {{1.5, 1500}, {-2.25, -2250}, {1e300, most}, {-1e300, least},
               {9223372036854775.808, most}, {std::numeric_limits<double>::infinity(), most}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unixSeconds);
    EXPECT_EQ(lineMilliseconds(WallTime::fromUnixSeconds(c.unixSeconds)), c.expected);
  }
}

}  // namespace
}  // namespace hx
