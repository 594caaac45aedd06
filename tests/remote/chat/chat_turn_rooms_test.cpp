// The computer's turns into the rooms on their own, over a real rooms'
// registry and window in a temporary folder: what reaches the selected
// chat and what only its room, when a room is saved, and what the link
// decides.

#include "remote/chat/chat_turn_rooms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/remote/chat/chat_window_fixture.h"

namespace hx::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class ChatTurnRoomsTest : public ChatWindowTest {
 protected:
  static constexpr const char* kThread = "thread-7";
  static constexpr const char* kTurn = "turn-7";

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

  Published<std::map<Uuid, ChatThreadLiveSettings>> roomSettings{onChange, {}};
  Published<std::set<std::string>> runningThreadIDs{onChange, {}};
  Published<std::optional<std::string>> project{onChange, std::nullopt};
  Published<std::optional<std::string>> thread{onChange, std::nullopt};
  Published<std::optional<std::string>> initialSyncProgress{onChange, std::nullopt};
  bool tells = true;
  std::vector<std::string> told;
  ChatTurnRooms turnRooms{
      loop,
      registry,
      window,
      {.roomSettings = roomSettings,
       .runningThreadIDs = runningThreadIDs,
       .project = project,
       .thread = thread,
       .room = selected,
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
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "selected" : "another room");
    const Uuid id = Uuid::random();
    selected.set(shown ? std::optional(id) : std::nullopt);
    turnRooms.applyStreamDelta(streamed(id, "Hello"));

    ASSERT_NE(registry.held(id), nullptr);
    EXPECT_EQ(roomSettings->at(id).activeTurnID, kTurn);
    EXPECT_TRUE(runningThreadIDs->contains(kThread));
    EXPECT_THAT(lines.get(), SizeIs(shown ? 1 : 0));
    EXPECT_EQ(thread.get(), shown ? std::optional<std::string>(kThread) : std::nullopt);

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
