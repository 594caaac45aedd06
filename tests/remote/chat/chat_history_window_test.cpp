// The selected room's window on its own, over a real rooms' registry in a
// temporary folder: what it tells the client of a thread's requests when a
// room is cleared or shown anew.

#include "remote/chat/chat_history_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/remote/chat/chat_test_lines.h"
#include "tests/remote/chat/chat_window_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatHistoryWindowTest : public ChatWindowTest {
 protected:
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
    selected.set(room.id);
    return room;
  }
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
