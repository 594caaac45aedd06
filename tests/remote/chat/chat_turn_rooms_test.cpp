// The computer's turns into the rooms on their own, over a real rooms'
// registry and window in a temporary folder: what reaches the selected
// chat and what only its room, when a room is saved, and what the link
// decides.

#include "remote/chat/chat_turn_rooms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class ChatTurnRoomsTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";
  static constexpr const char* kThread = "thread-7";
  static constexpr const char* kTurn = "turn-7";

  ChatTurnRoomsTest() { registry.bind(kHost); }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments");
  }
  ChatPacket streamed(const Uuid& id, std::string text) const {
    ChatPacket packet{.kind = "streamDelta", .room = id};
    packet.project = "/a";
    packet.thread = kThread;
    packet.streamDelta =
        ChatStreamDeltaPayload{.turnID = kTurn,
                               .itemID = "msg_1",
                               .target = ChatStreamDeltaPayload::Target::finalMessage,
                               .delta = std::move(text)};
    return packet;
  }
  ChatPacket turnEnded(const Uuid& id) const {
    ChatPacket packet{.kind = "turnStateChanged", .room = id};
    packet.thread = kThread;
    packet.turnID = "";
    return packet;
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::function<void()> onChange;
  Published<std::map<Uuid, ChatThreadLiveSettings>> roomSettings{onChange, {}};
  Published<std::set<std::string>> runningThreadIDs{onChange, {}};
  Published<std::optional<std::string>> project{onChange, std::nullopt};
  Published<std::optional<std::string>> thread{onChange, std::nullopt};
  Published<std::optional<Uuid>> room{onChange, std::nullopt};
  Published<std::vector<ChatLine>> lines{onChange, {}};
  Published<std::optional<std::string>> initialSyncProgress{onChange, std::nullopt};
  Published<bool> hasOlderHistory{onChange, false};
  Published<std::string> draft{onChange, ""};
  Published<std::optional<std::string>> scrollID{onChange, std::nullopt};
  Published<std::uint64_t> roomEntryToken{onChange, 0};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  std::vector<ProjectSessionGroup> groups;
  bool tells = true;
  std::vector<std::string> told;
  ChatRoomRegistry registry{
      loop,
      store(),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> shown) { groups = shown; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return groups; },
       .saveFailed = [] {},
       .acknowledge = [](const Uuid&) {}}};
  ChatHistoryWindow window{
      loop,
      registry,
      {.lines = lines,
       .hasOlderHistory = hasOlderHistory,
       .draft = draft,
       .scrollID = scrollID,
       .roomEntryToken = roomEntryToken,
       .toast = toast},
      {.ready = [] { return true; },
       .selected = [this] { return room.get(); },
       .selectedRoom = [this]() -> CachedChatRoom& { return *registry.held(*room.get()); },
       .refresh = [](const Uuid&) {},
       .requestOlder = [](const CachedChatRoom&) {},
       .leaving = [](const CachedChatRoom&) {},
       .cleared = [](const CachedChatRoom&) {}}};
  ChatTurnRooms turnRooms{
      loop,
      registry,
      window,
      {.roomSettings = roomSettings,
       .runningThreadIDs = runningThreadIDs,
       .project = project,
       .thread = thread,
       .room = room,
       .lines = lines,
       .initialSyncProgress = initialSyncProgress},
      {.resolveRoom = [](const ChatPacket& packet) { return packet.room; },
       .projectName = [](const std::optional<std::string>&) { return std::string("Project"); },
       .roomThread = [](const Uuid&) { return std::optional<std::string>(); },
       .tellsEndedTurns = [this] { return tells; },
       .turnEnded = [this](const std::string& title,
                           const std::string&) { told.push_back(title); }}};
};

TEST_F(ChatTurnRoomsTest, AStreamedPieceReachesTheSelectedChatOnlyWhenItsRoomIsSelected) {
  for (const bool selected : {true, false}) {
    SCOPED_TRACE(selected ? "selected" : "another room");
    const Uuid id = Uuid::random();
    room.set(selected ? std::optional(id) : std::nullopt);
    turnRooms.applyStreamDelta(streamed(id, "Hello"));

    ASSERT_NE(registry.held(id), nullptr);
    EXPECT_EQ(roomSettings->at(id).activeTurnID, kTurn);
    EXPECT_TRUE(runningThreadIDs->contains(kThread));
    EXPECT_THAT(lines.get(), SizeIs(selected ? 1 : 0));
    EXPECT_EQ(thread.get(), selected ? std::optional<std::string>(kThread) : std::nullopt);

    // Saved once the quiet period passed, not per piece.
    EXPECT_FALSE(store().loadRoom(id, kHost));
    loop.advance(ChatRoomRegistry::kPersistDelay);
    ASSERT_TRUE(store().loadRoom(id, kHost));
    lines.set({});
    project.set(std::nullopt);
    thread.set(std::nullopt);
    runningThreadIDs.set({});
  }
}

TEST_F(ChatTurnRoomsTest, AnEndedTurnIsSavedAtOnceAndToldOnlyWhenTheLinkSaysSo) {
  for (const bool tell : {true, false}) {
    SCOPED_TRACE(tell ? "told" : "not told");
    tells = tell;
    told.clear();
    const Uuid id = Uuid::random();
    turnRooms.applyStreamDelta(streamed(id, "Done."));
    turnRooms.applyTurnStateChange(turnEnded(id));

    EXPECT_FALSE(runningThreadIDs->contains(kThread));
    EXPECT_EQ(roomSettings->at(id).activeTurnID, "");
    EXPECT_EQ(told.size(), tell ? 1u : 0u);
    const auto stored = store().loadRoom(id, kHost);
    ASSERT_TRUE(stored);
    ASSERT_THAT(stored->lines, SizeIs(1));
    EXPECT_NE(stored->lines[0].isStreaming, true);
  }
}

TEST_F(ChatTurnRoomsTest, APacketOfNoRoomChangesNothing) {
  ChatPacket packet = streamed(Uuid::random(), "lost");
  packet.room.reset();
  turnRooms.applyStreamDelta(packet);
  EXPECT_THAT(roomSettings.get(), IsEmpty());
  EXPECT_THAT(runningThreadIDs.get(), IsEmpty());
  EXPECT_THAT(registry.index().rooms, IsEmpty());
}

}  // namespace
}  // namespace hx::test
