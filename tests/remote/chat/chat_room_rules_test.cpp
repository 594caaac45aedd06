// The client's rules about rooms that keep no state: identity and names, the
// orders of lines and rooms, previews, filters and the binding of a turn.

#include "remote/chatrooms/chat_room_rules.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remote/chatrooms/chat_room_order.h"
#include "tests/remote/chat/chat_test_lines.h"

namespace hx {
namespace {

using test::chatLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> texts(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

std::vector<std::string> titles(const std::vector<CachedRoomSummary>& rooms) {
  std::vector<std::string> out;
  for (const auto& r : rooms) out.push_back(r.title);
  return out;
}

// --- Identity and names ---------------------------------------------------------

TEST(ChatRoomIdentity, StableRoomIDIsTheVersionFiveLayoutOfTheNamesSha256) {
  // Computed once with sha256sum over the UTF-8 text, bytes 6 and 8 masked.
  struct Case {
    std::optional<std::string> host;
    const char* expected;
  };
  for (const Case& c : {Case{"HOST-A", "0310D5E2-EAD5-5569-B3F2-88FD8432DCD6"},
                        Case{std::nullopt, "C2DDFC34-123D-55EB-B50C-0B84AC40041C"}}) {
    const Uuid id = ChatRooms::stableRoomID(c.host, "/src/app", "thread-1");
    EXPECT_EQ(id.toString(), c.expected);
    EXPECT_EQ(ChatRooms::stableRoomID(c.host, "/src/app", "thread-1"), id);
    const std::string text = id.toString();
    EXPECT_EQ(text[14], '5');
    EXPECT_EQ(std::string("89AB").find(text[19]) != std::string::npos, true) << text;
  }
  // The local form is that of a host named "local"; other hosts differ.
  EXPECT_EQ(ChatRooms::stableRoomID(std::nullopt, "p", "t"),
            ChatRooms::stableRoomID("local", "p", "t"));
  EXPECT_NE(ChatRooms::stableRoomID("HOST-A", "p", "t"),
            ChatRooms::stableRoomID("HOST-B", "p", "t"));
}

TEST(ChatRoomIdentity, ProjectNames) {
  const std::vector<ChatChoice> projects = {{.id = "/a", .name = "Alpha"},
                                            {.id = "/empty", .name = ""}};
  struct Case {
    std::optional<std::string> id;
    std::string expected;
  };
  for (const Case& c : {Case{std::nullopt, "Chat"}, Case{"/unknown", "Chat"}, Case{"/a", "Alpha"},
                        Case{"/empty", ""}}) {
    EXPECT_EQ(ChatRooms::projectName(projects, c.id), c.expected) << c.id.value_or("(none)");
  }
}

TEST(ChatRoomIdentity, TitleSnippetsCutAtSixtyCharacters) {
  const std::string accent = "e\u0301";  // e and a combining acute
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one emoji sequence
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"only spaces", "     ", std::nullopt},
      {"only line breaks", "\n\r\n\n", std::nullopt},
      {"trimmed", "\n  Fix the build \t\n", "Fix the build"},
      {"100 characters", std::string(100, 'x'), std::string(60, 'x')},
      {"accent across the cut", std::string(59, 'a') + accent + "zz",
       std::string(59, 'a') + accent},
      {"emoji across the cut", std::string(59, 'a') + family + "zz", std::string(59, 'a') + family},
      {"a space at the cut stays", std::string(59, 'a') + " b", std::string(59, 'a') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(ChatRooms::titleSnippet(c.text), c.expected) << c.name;
}

// --- Orders -------------------------------------------------------------------------

TEST(ChatRoomOrder, TimelineOrderOfTwoLines) {
  struct Case {
    const char* name;
    ChatLine first;   // position 0
    ChatLine second;  // position 1
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the user's message leads its turn",
       chatLine("assistant", "answer", 1, "T", 1),
       chatLine("user", "question", 5, "T"),
       {"question", "answer"}},
      {"sequence beats date in a turn",
       chatLine("assistant", "three", 1, "T", 3),
       chatLine("assistant", "one", 9, "T", 1),
       {"one", "three"}},
      {"trace before progress at one sequence",
       chatLine("progress", "progress", 1, "T", 2),
       chatLine("trace", "trace", 5, "T", 2),
       {"trace", "progress"}},
      {"trace before assistant at one sequence",
       chatLine("assistant", "answer", 1, "T", 2),
       chatLine("trace", "trace", 5, "T", 2),
       {"trace", "answer"}},
      {"changes after the answers",
       chatLine("changes", "changes", 1, "T", 0),
       chatLine("assistant", "answer", 5, "T", 4),
       {"answer", "changes"}},
      {"rank 3 roles of a turn go by date",
       chatLine("system", "system", 5, "T", 1),
       chatLine("error", "error", 1, "T", 1),
       {"error", "system"}},
      {"rank 3 roles at one date keep their place",
       chatLine("system", "system", 5, "T", 1),
       chatLine("error", "error", 5, "T", 1),
       {"system", "error"}},
      {"an empty turn id compares by date",
       chatLine("user", "empty turn", 5, ""),
       chatLine("assistant", "turn", 1, "T", 1),
       {"turn", "empty turn"}},
      {"different turns go by date",
       chatLine("user", "later turn", 5, "A"),
       chatLine("assistant", "earlier turn", 1, "B", 1),
       {"earlier turn", "later turn"}},
      {"no turns at one date keep their place",
       chatLine("user", "first", 5),
       chatLine("system", "second", 5),
       {"first", "second"}},
  };
  for (const Case& c : cases) {
    std::vector<ChatLine> lines = {c.first, c.second};
    ChatRoomOrder::sortLinesStably(lines, false, {});
    EXPECT_THAT(texts(lines), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST(ChatRoomOrder, AnOlderPageGoesBeforeTheLinesTheRoomHadAtTheSameDate) {
  const ChatLine had = chatLine("user", "had", 5);
  const ChatLine arrived = chatLine("user", "arrived", 5);
  std::vector<ChatLine> lines = {had, arrived};
  ChatRoomOrder::sortLinesStably(lines, true, {had.id});
  EXPECT_THAT(texts(lines), ElementsAre("arrived", "had"));
  // Without the older page the place is kept.
  lines = {had, arrived};
  ChatRoomOrder::sortLinesStably(lines, false, {had.id});
  EXPECT_THAT(texts(lines), ElementsAre("had", "arrived"));
}

TEST(ChatRoomOrder, ARoomOfOneTurnGetsTheTimelineOrder) {
  std::vector<ChatLine> lines = {
      chatLine("changes", "changes", 1, "T"),
      chatLine("assistant", "final", 2, "T", 3),
      chatLine("progress", "progress", 3, "T", 1),
      chatLine("trace", "trace 1", 4, "T", 1),
      chatLine("assistant", "commentary", 5, "T", 1),
      chatLine("user", "question", 6, "T"),
      chatLine("system", "note", 7, "T"),
  };
  ChatRoomOrder::sortLinesStably(lines, false, {});
  EXPECT_THAT(texts(lines), ElementsAre("question", "trace 1", "progress", "commentary", "final",
                                        "changes", "note"));
}

// Turn order and date order cross: A < B in the turn, B < C and C < A by
// date. A standard sort may run out of its range on such a set.
TEST(ChatRoomOrder, ACyclicSetSortsToAPermutationOfItselfTheSameEveryTime) {
  std::vector<ChatLine> lines;
  for (int i = 0; lines.size() < 50; ++i) {
    const std::string turn = "T" + std::to_string(i % 4);
    const double base = 100.0 - i;
    lines.push_back(chatLine("user", "A" + std::to_string(i), base + 3, turn));
    lines.push_back(chatLine("assistant", "B" + std::to_string(i), base + 1, turn, 1));
    lines.push_back(chatLine("system", "C" + std::to_string(i), base + 2));
  }
  lines.resize(50);
  std::vector<ChatLine> first = lines;
  std::vector<ChatLine> second = lines;
  ChatRoomOrder::sortLinesStably(first, false, {});
  ChatRoomOrder::sortLinesStably(second, false, {});
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), lines.begin(), lines.end()));
}

TEST(ChatRoomOrder, RoomSummaries) {
  const auto at = [](double seconds) { return WallTime::fromReferenceSeconds(seconds); };
  const double week = 7 * 24 * 3600;
  const CachedRoomSummary pinnedOld{
      .id = Uuid::random(), .title = "pinned old", .updatedAt = at(1000)};
  const CachedRoomSummary pinnedNew{
      .id = Uuid::random(), .title = "pinned new", .updatedAt = at(1000 + week - 60)};
  const CachedRoomSummary recent{
      .id = Uuid::random(), .title = "recent", .updatedAt = at(1000 + week)};
  const std::set<Uuid> pinned = {pinnedOld.id, pinnedNew.id};
  EXPECT_TRUE(ChatRoomOrder::roomSummaryPrecedes(pinnedOld, recent, pinned));
  EXPECT_FALSE(ChatRoomOrder::roomSummaryPrecedes(recent, pinnedOld, pinned));
  EXPECT_TRUE(ChatRoomOrder::roomSummaryPrecedes(pinnedNew, pinnedOld, pinned));

  const CachedRoomSummary low{.id = *Uuid::parse("0A000000-0000-4000-8000-000000000000"),
                              .updatedAt = at(5)};
  const CachedRoomSummary high{.id = *Uuid::parse("B0000000-0000-4000-8000-000000000000"),
                               .updatedAt = at(5)};
  EXPECT_TRUE(ChatRoomOrder::roomSummaryPrecedes(low, high, {}));
  EXPECT_FALSE(ChatRoomOrder::roomSummaryPrecedes(high, low, {}));
  EXPECT_FALSE(ChatRoomOrder::roomSummaryPrecedes(low, low, {}));
}

TEST(ChatRoomOrder, RecencyAndDateSortsKeepEqualDatesInPlace) {
  std::vector<CachedRoomSummary> rooms = {
      {.id = Uuid::random(), .title = "old", .updatedAt = WallTime::fromReferenceSeconds(1)},
      {.id = Uuid::random(), .title = "tie 1", .updatedAt = WallTime::fromReferenceSeconds(5)},
      {.id = Uuid::random(), .title = "new", .updatedAt = WallTime::fromReferenceSeconds(9)},
      {.id = Uuid::random(), .title = "tie 2", .updatedAt = WallTime::fromReferenceSeconds(5)},
  };
  ChatRoomOrder::sortRoomsByRecency(rooms);
  EXPECT_THAT(titles(rooms), ElementsAre("new", "tie 1", "tie 2", "old"));

  std::vector<ChatLine> lines = {chatLine("user", "tie 1", 5), chatLine("user", "new", 9),
                                 chatLine("user", "old", 1), chatLine("user", "tie 2", 5)};
  ChatRoomOrder::sortLinesByDate(lines);
  EXPECT_THAT(texts(lines), ElementsAre("old", "tie 1", "tie 2", "new"));
}

// --- Previews and filters ----------------------------------------------------------

ChatLine withAttachment(ChatLine l, std::string kind, std::vector<std::string> names) {
  l.attachment = ChatAttachmentMeta{.kind = std::move(kind), .names = std::move(names)};
  return l;
}

TEST(ChatRoomPreviews, LinePreviews) {
  struct Case {
    const char* name;
    std::optional<ChatLine> line;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no line", std::nullopt, std::nullopt},
      {"changes win over an attachment",
       withAttachment(chatLine("changes", "diff", 1), "photo", {"a.png"}), "Changes"},
      {"photo with text", withAttachment(chatLine("user", "  hello \n", 1), "photo", {"a.png"}),
       "[Photo] hello"},
      {"photo without text", withAttachment(chatLine("user", "", 1), "photo", {"a.png", "b.png"}),
       "[Photo] a.png"},
      {"file without text or names", withAttachment(chatLine("user", " ", 1), "archive", {}),
       "[File] "},
      {"video", withAttachment(chatLine("user", "clip", 1), "video", {}), "[Video] clip"},
      {"121 characters", chatLine("assistant", std::string(121, 'y'), 1), std::string(120, 'y')},
      {"leading spaces stay", chatLine("assistant", "  indented", 1), "  indented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatRooms::linePreview(c.line ? &*c.line : nullptr), c.expected) << c.name;
  }
}

TEST(ChatRoomPreviews, MatchingAssistantLines) {
  const auto answer = [](std::optional<std::string> item, std::optional<bool> streaming,
                         std::string role = "assistant", std::string turn = "T") {
    ChatLine l = chatLine(std::move(role), "", 1, std::move(turn), 1);
    l.codexItemID = std::move(item);
    l.isStreaming = streaming;
    return l;
  };
  struct Case {
    const char* name;
    ChatLine stored;
    ChatLine incoming;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same item", answer("i1", std::nullopt), answer("i1", false), true},
      {"different items, streaming", answer("i1", true), answer("i2", true), false},
      {"streaming without item id", answer(std::nullopt, true), answer("i9", false), true},
      {"streaming, the new one without item id", answer("i1", true), answer(std::nullopt, false),
       true},
      {"finished without item id", answer(std::nullopt, false), answer("i9", false), false},
      {"another turn", answer("i1", true, "assistant", "U"), answer("i1", true), false},
      {"not an answer", answer("i1", true, "trace"), answer("i1", true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatRooms::isMatchingAssistantLine(c.stored, "T", c.incoming), c.expected) << c.name;
  }
}

TEST(ChatRoomPreviews, Filters) {
  const Uuid room = Uuid::random();
  EXPECT_FALSE(ChatRooms::approvalBelongsToRoom(ChatApproval{}, room));
  ChatApproval other;
  other.room = Uuid::random();
  EXPECT_FALSE(ChatRooms::approvalBelongsToRoom(other, room));
  ChatApproval own;
  own.room = room;
  EXPECT_TRUE(ChatRooms::approvalBelongsToRoom(own, room));

  ChatLine local = chatLine("user", "local user", 1);
  local.setLocalOnly(true);
  const std::vector<ChatLine> lines = {chatLine("user", "asked", 1), chatLine("trace", "trace", 2),
                                       local, chatLine("assistant", "answered", 3),
                                       chatLine("system", "note", 4)};
  EXPECT_THAT(texts(ChatRooms::conversationLines(lines)), ElementsAre("asked", "answered"));

  const std::vector<CachedRoomSummary> rooms = {
      {.id = Uuid::random(), .title = "a", .thread = "t1"},
      {.id = Uuid::random(), .title = "b"},
      {.id = Uuid::random(), .title = "c", .thread = "t1"}};
  EXPECT_THAT(titles(ChatRooms::summariesForThread(rooms, "t1")), ElementsAre("a", "c"));

  std::vector<CatalogProjectNode> nodes;
  for (const std::size_t count : {49, 50, 51}) {
    nodes.push_back({.projectID = std::to_string(count),
                     .sessions = std::vector<CatalogSessionSummary>(count)});
  }
  std::vector<std::string> kept;
  for (const auto& node : ChatRooms::truncatedCatalogNodes(nodes)) kept.push_back(node.projectID);
  EXPECT_THAT(kept, ElementsAre("50", "51"));
}

TEST(ChatRoomPreviews, RoomSummaries) {
  ChatLine note1 = chatLine("system", "note 1", 1);
  ChatLine note2 = chatLine("system", "note 2", 2);
  note1.setLocalOnly(true);
  note2.setLocalOnly(true);
  CachedChatRoom room{
      .id = Uuid::random(), .title = "Room", .lines = {note1, note2}, .draft = "  \n"};
  CachedRoomSummary summary = ChatRooms::summaryPreview(room);
  EXPECT_EQ(summary.lastText, "note 2");
  EXPECT_EQ(summary.lastRole, "system");
  EXPECT_EQ(summary.lastDelivery, std::nullopt);
  EXPECT_EQ(summary.draftPreview, std::nullopt);

  // The last line that reached the computer wins over later local notes; a
  // user line without delivery state counts as delivered.
  room.lines = {chatLine("user", "sent", 1), note1};
  room.draft = std::string(200, 'd');
  summary = ChatRooms::summaryPreview(room);
  EXPECT_EQ(summary.lastText, "sent");
  EXPECT_EQ(summary.lastDelivery, ChatDeliveryState::delivered);
  EXPECT_EQ(summary.draftPreview, std::string(80, 'd'));
  EXPECT_EQ(ChatRooms::summaryPreview(CachedChatRoom{.id = Uuid::random()}).lastText, std::nullopt);
}

TEST(ChatRoomPreviews, ComputerPreviews) {
  const WallTime at = WallTime::fromReferenceSeconds(42);
  const auto summary = [&](std::optional<std::string> draft, std::optional<std::string> text,
                           std::optional<std::string> role,
                           std::optional<ChatDeliveryState> delivery) {
    return CachedRoomSummary{.id = Uuid::random(),
                             .updatedAt = at,
                             .lastText = std::move(text),
                             .lastRole = std::move(role),
                             .lastDelivery = delivery,
                             .draftPreview = std::move(draft)};
  };
  using D = ChatDeliveryState;
  struct Case {
    const char* name;
    std::optional<CachedRoomSummary> summary;
    std::optional<HostChatPreview> expected;
  };
  const std::vector<Case> cases = {
      {"no summary", std::nullopt, std::nullopt},
      {"a draft", summary(" soon \n", "sent", "user", D::sending),
       HostChatPreview{.text = "soon", .isDraft = true, .date = at}},
      {"a blank draft shows the message", summary("  \n", "answer", "assistant", std::nullopt),
       HostChatPreview{.text = "answer", .date = at}},
      {"two lines on one", summary(std::nullopt, "first\nsecond", "assistant", std::nullopt),
       HostChatPreview{.text = "first second", .date = at}},
      {"outgoing without state is delivered", summary(std::nullopt, "hi", "user", std::nullopt),
       HostChatPreview{.text = "hi", .isOutgoing = true, .delivery = D::delivered, .date = at}},
      {"outgoing, sending", summary(std::nullopt, "hi", "user", D::sending),
       HostChatPreview{.text = "hi", .isOutgoing = true, .delivery = D::sending, .date = at}},
      {"an assistant line has no state", summary(std::nullopt, "yo", "assistant", D::delivered),
       HostChatPreview{.text = "yo", .date = at}},
      {"nothing to show", summary(" ", " \n", "user", std::nullopt), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChatRooms::hostChatPreview(c.summary), c.expected) << c.name;
}

// --- Turns -----------------------------------------------------------------------------

TEST(ChatRoomTurns, BindingATurnToTheUsersLine) {
  ChatLine older = chatLine("user", "older", 1);
  ChatLine newer = chatLine("user", "newer", 2);
  ChatLine bound = chatLine("user", "bound", 3, "T0");
  ChatLine fromHost = chatLine("user", "from the computer", 4);
  fromHost.origin = MessageOrigin::host;
  newer.delivery = ChatDeliveryState::sending;
  CachedChatRoom room{.id = Uuid::random(), .lines = {older, newer, bound, fromHost}};

  ChatRooms::bindTurnToUserLine("T1", room, std::nullopt);
  EXPECT_EQ(room.lines[1].codexTurnID, "T1");
  EXPECT_EQ(room.lines[1].delivery, ChatDeliveryState::delivered);
  EXPECT_EQ(room.lines[0].codexTurnID, std::nullopt);
  EXPECT_EQ(room.lines[3].codexTurnID, std::nullopt);
  EXPECT_EQ(room.clientInitiatedTurnIDs, (std::set<std::string>{"T1"}));

  // The same turn again binds nothing more, not even the older line.
  ChatRooms::bindTurnToUserLine("T1", room, std::nullopt);
  EXPECT_EQ(room.lines[0].codexTurnID, std::nullopt);

  // With a line id that line is bound, its turn replaced.
  ChatRooms::bindTurnToUserLine("T1", room, bound.id);
  EXPECT_EQ(room.lines[2].codexTurnID, "T1");
  // A turn without a line to bind is only recorded.
  CachedChatRoom empty{.id = Uuid::random()};
  ChatRooms::bindTurnToUserLine("T2", empty, std::nullopt);
  EXPECT_EQ(empty.clientInitiatedTurnIDs, (std::set<std::string>{"T2"}));
}

}  // namespace
}  // namespace hx
