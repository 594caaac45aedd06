// The selected room's window on its own, over a real rooms' registry in a
// temporary folder: what it tells the client of a thread's requests when a
// room is cleared or shown anew.

#include "remote/chat/chat_history_window.h"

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

class ChatHistoryWindowTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";

  ChatHistoryWindowTest() { registry.bind(kHost); }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments");
  }
  // A folder where the room's database goes: clearing it fails.
  void breakStore(const Uuid& room) {
    const auto db = temp.path() / "Chats" / ChatHistoryStore::hostFolderName(kHost) /
                    (room.toString() + ".sqlite");
    std::filesystem::remove_all(db);
    std::filesystem::create_directories(db);
    std::ofstream(db / "blocker") << "x";
  }
  CachedChatRoom selectedRoom(int lineCount) {
    CachedChatRoom room{.id = Uuid::random(), .project = "/a", .title = "Room", .thread = "T1"};
    for (int i = 0; i < lineCount; ++i) room.lines.push_back(chatLine("user", "line", 1000 + i));
    registry.mutate(room);
    selected = room.id;
    return room;
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::function<void()> onChange;
  Published<std::vector<ChatLine>> lines{onChange, {}};
  Published<bool> hasOlderHistory{onChange, false};
  Published<std::string> draft{onChange, ""};
  Published<std::optional<std::string>> scrollID{onChange, std::nullopt};
  Published<std::uint64_t> roomEntryToken{onChange, 0};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  std::optional<Uuid> selected;
  std::vector<Uuid> left;
  std::vector<Uuid> cleared;
  std::vector<ProjectSessionGroup> groups;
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
       .selected = [this] { return selected; },
       .selectedRoom = [this]() -> CachedChatRoom& { return *registry.held(*selected); },
       .refresh = [](const Uuid&) {},
       .requestOlder = [](const CachedChatRoom&) {},
       .leaving = [this](const CachedChatRoom& room) { left.push_back(room.id); },
       .cleared = [this](const CachedChatRoom& room) { cleared.push_back(room.id); }}};
};

// A clear the store refuses leaves the thread's requests with the client:
// the lines stay, and so does what was asked of the computer for them.
TEST_F(ChatHistoryWindowTest, OnlyAClearThatWorksForgetsTheThreadsRequests) {
  const CachedChatRoom room = selectedRoom(2);
  window.show(room);
  scrollID.set("line-1");

  breakStore(room.id);
  window.clearCurrentChat();
  EXPECT_EQ(toast.get(), ChatHistoryWindow::kCouldNotClearChats);
  EXPECT_THAT(cleared, IsEmpty());
  EXPECT_EQ(lines->size(), 2u);

  std::filesystem::remove_all(temp.path() / "Chats");
  window.clearCurrentChat();
  EXPECT_THAT(cleared, ElementsAre(room.id));
  EXPECT_THAT(lines.get(), IsEmpty());
  EXPECT_EQ(scrollID.get(), std::nullopt);
}

// Every room shown anew gives up an older page asked for the window before,
// whether its lines fit the window or are trimmed to it.
TEST_F(ChatHistoryWindowTest, ShowingARoomAnewLeavesTheOlderPageBehind) {
  for (const int count : {3, ChatHistoryWindow::kVisibleLimit + 5}) {
    SCOPED_TRACE(count);
    left.clear();
    const CachedChatRoom room = selectedRoom(count);
    window.reenterSelectedRoom();
    EXPECT_THAT(left, ElementsAre(room.id));
    EXPECT_EQ(lines->size(), std::min<std::size_t>(count, ChatHistoryWindow::kVisibleLimit));
    EXPECT_EQ(hasOlderHistory.get(), count > ChatHistoryWindow::kVisibleLimit);
  }
}

}  // namespace
}  // namespace hx::test
