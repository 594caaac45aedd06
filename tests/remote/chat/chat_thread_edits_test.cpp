// The person's renames and deletions on their own, over a real rooms'
// registry in a temporary folder: edits made while the computer is not
// reached wait in the index and go out once it is, and deleting the chat on
// screen moves the selection.

#include "remote/chat/chat_thread_edits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/remote/chat/chat_part_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatThreadEditsTest : public ChatPartTest {
 protected:
  CachedChatRoom addRoom(const std::string& title, const std::string& thread) {
    CachedChatRoom room{.id = Uuid::random(), .project = "P1", .title = title, .thread = thread};
    registry.mutate(room);
    return room;
  }
  // The kinds and threads sent, in order.
  std::vector<std::string> sentKinds() const {
    std::vector<std::string> kinds;
    for (const ChatPacket& packet : sent)
      kinds.push_back(packet.kind + " " + packet.thread.value_or(""));
    return kinds;
  }

  bool ready = false;
  std::optional<Uuid> selected;
  std::vector<ChatPacket> sent;
  std::vector<Uuid> entered;
  int cleared = 0;
  std::vector<std::string> forgotten;
  ChatThreadEdits edits{
      registry,
      {.ready = [this] { return ready; },
       .send =
           [this](const ChatPacket& packet) {
             sent.push_back(packet);
             return true;
           },
       .selected = [this] { return selected; },
       .enter = [this](const CachedChatRoom& room) { entered.push_back(room.id); },
       .clearSelection = [this] { ++cleared; },
       .renamed = [](const std::string&, const std::string&) {},
       .forget = [this](const std::string& thread) { forgotten.push_back(thread); }}};
};

TEST_F(ChatThreadEditsTest, EditsMadeWhileNotReachedWaitAndGoOutOnceReady) {
  const CachedChatRoom renamed = addRoom("Old", "T1");
  const CachedChatRoom deleted = addRoom("Gone", "T2");
  edits.renameRoom(renamed.id, "  New title\n");
  edits.deleteRoom(deleted.id);
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(forgotten, ElementsAre("T2"));
  edits.resendPending();
  EXPECT_THAT(sent, IsEmpty());

  ready = true;
  edits.resendPending();
  EXPECT_THAT(sentKinds(), ElementsAre("deleteThread T2", "renameThread T1"));
  EXPECT_EQ(sent[1].text, "New title");
  // Still pending: only the computer's catalog settles them.
  sent.clear();
  edits.resendPending();
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ChatThreadEditsTest, ABlankTitleChangesNothing) {
  ready = true;
  const CachedChatRoom room = addRoom("Kept", "T1");
  edits.renameRoom(room.id, " \n ");
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_TRUE(registry.index().pendingRenamedThreads.empty());
  EXPECT_EQ(registry.room(room.id)->title, "Kept");
}

TEST_F(ChatThreadEditsTest, DeletingTheChatOnScreenEntersTheNextOneOrClearsTheSelection) {
  ready = true;
  const CachedChatRoom first = addRoom("First", "T1");
  const CachedChatRoom second = addRoom("Second", "T2");
  selected = first.id;
  edits.deleteRoom(first.id, false);
  EXPECT_THAT(entered, ElementsAre(second.id));
  EXPECT_EQ(cleared, 0);
  // Without `notifyHost` the computer is not asked and nothing waits.
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_TRUE(registry.index().pendingDeletedThreadIDs.empty());

  selected = second.id;
  edits.excludeAndDeleteRoom(second.id);
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(registry.index().selected);
  EXPECT_THAT(sentKinds(), ElementsAre("deleteThread T2"));
  EXPECT_TRUE(registry.index().excludedThreadIDs.contains("T2"));
}

}  // namespace
}  // namespace hx::test
