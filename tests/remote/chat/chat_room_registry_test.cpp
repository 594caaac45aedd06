// The rooms' registry on its own: the acknowledgements that wait for a
// room's write, and what forgetting a computer leaves, against a real
// history store in a temporary folder.

#include "remote/chatrooms/chat_room_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/remote/chat/chat_test_lines.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHost = "HOST-A";

class ChatRoomRegistryTest : public ::testing::Test {
 protected:
  ChatRoomRegistryTest() { registry.bind(kHost); }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments");
  }
  std::filesystem::path databaseOf(const Uuid& room) const {
    return temp.path() / "Chats" / ChatHistoryStore::hostFolderName(kHost) /
           (room.toString() + ".sqlite");
  }
  // A folder where the room's database goes: every write of it fails.
  void breakStore(const Uuid& room) {
    std::filesystem::remove_all(databaseOf(room));
    std::filesystem::create_directories(databaseOf(room));
    std::ofstream(databaseOf(room) / "blocker") << "x";
  }
  void mendStore(const Uuid& room) { std::filesystem::remove_all(databaseOf(room)); }
  CachedChatRoom roomWithLine(const std::string& text) {
    return CachedChatRoom{.id = Uuid::random(),
                          .project = "/a",
                          .title = "Room",
                          .lines = {chatLine("assistant", text, 1000)}};
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::vector<Uuid> acknowledged;
  int failures = 0;
  std::vector<std::vector<ChatChoice>> publishedRooms;
  std::vector<ProjectSessionGroup> shown;
  ChatRoomRegistry registry{
      loop,
      store(),
      {.publishRooms = [this](std::vector<ChatChoice> rooms) { publishedRooms.push_back(rooms); },
       .publishGroups = [this](std::vector<ProjectSessionGroup> groups) { shown = groups; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return shown; },
       .saveFailed = [this] { ++failures; },
       .acknowledge = [this](const Uuid& request) { acknowledged.push_back(request); }}};
};

TEST_F(ChatRoomRegistryTest, AcknowledgementsWaitForTheRoomsWriteAndGoWithTheRoom) {
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  struct Case {
    const char* name;
    // What ends the wait after a failed write, and whether the store
    // then holds the room.
    std::function<void(ChatRoomRegistry&, const CachedChatRoom&)> settle;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{
           {"a write that works",
            [this](ChatRoomRegistry&r, const CachedChatRoom&room) {
              mendStore(room.id);
              r.persistNow(room, std::nullopt, false);
            },
            true},
           {"the room removed",
            [this](ChatRoomRegistry&r, const CachedChatRoom&room) {
              mendStore(room.id);
              r.remove(room.id);
            },
            false},
       }) {
    SCOPED_TRACE(c.name);
    acknowledged.clear();
    failures = 0;
    const CachedChatRoom room = roomWithLine("answer");
    breakStore(room.id);
    registry.mutate(room, false, false);
    EXPECT_EQ(failures, 1);
    registry.acknowledgeWhenSaved(room.id, first);
    registry.acknowledgeWhenSaved(room.id, second);
    EXPECT_THAT(acknowledged, IsEmpty());

    c.settle(registry, room);
    EXPECT_THAT(acknowledged, ElementsAre(first, second));
    EXPECT_EQ(store().loadRoom(room.id, kHost).has_value(), c.stored);
  }
}

TEST_F(ChatRoomRegistryTest, ForgettingAComputerEmptiesOnlyItsOwnRooms) {
  const CachedChatRoom room = roomWithLine("kept");
  registry.mutate(room, false, false);
  CachedChatHost other;
  other.rooms.push_back(CachedRoomSummary{.id = Uuid::random(), .title = "B", .lastText = "hi"});
  store().saveHost(other, "HOST-B");
  ASSERT_TRUE(registry.chatPreview("HOST-B"));

  EXPECT_FALSE(registry.forget("HOST-B"));
  // Neither the preview read before nor the stored index stays.
  EXPECT_FALSE(registry.chatPreview("HOST-B"));
  EXPECT_EQ(registry.index().rooms.size(), 1u);
  EXPECT_NE(registry.inMemory(room.id), nullptr);

  publishedRooms.clear();
  EXPECT_TRUE(registry.forget(kHost));

  EXPECT_THAT(registry.index().rooms, IsEmpty());
  EXPECT_THAT(registry.heldRooms(), IsEmpty());
  ASSERT_EQ(publishedRooms.size(), 1u);
  EXPECT_THAT(publishedRooms.front(), IsEmpty());
  EXPECT_FALSE(store().loadRoom(room.id, kHost));
  // The registry stays bound to the computer.
  EXPECT_EQ(registry.hostID(), kHost);
}

}  // namespace
}  // namespace hx::test
