// The sending on its own, over a real rooms' registry in a temporary folder:
// what a line refused in a chat not on screen leaves on screen, and copies of
// attachments that come back after the sending went.

#include "remote/chat/chat_sending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/remote/chat/chat_test_lines.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using ::testing::IsEmpty;

class ChatSendingTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";

  ChatSendingTest() { registry.bind(kHost); }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments");
  }
  std::unique_ptr<ChatSending> makeSending() {
    return std::make_unique<ChatSending>(
        loop, registry, ChatSending::Shown{.notice = notice, .draft = draft},
        ChatSending::Link{
            .ready = [] { return true; },
            .local = [] { return false; },
            .opening = [] { return false; },
            .selected = [this] { return ChatSending::Chat{.room = selected, .project = "/a"}; },
            .send =
                [this](const ChatPacket& packet) {
                  sent.push_back(packet);
                  return true;
                },
            .newChat = [this] { return selected; },
            .append =
                [this](const ChatLine& line, const Uuid& id) {
                  CachedChatRoom room = registry.room(id).value();
                  room.lines.push_back(line);
                  registry.mutate(room);
                },
            .clearDraft = [this] { draft.set(""); },
            .show = [this](const CachedChatRoom& room) { shown.push_back(room.id); },
            .hostID = [] { return std::optional<std::string>(kHost); }});
  }
  CachedChatRoom heldRoom(std::vector<ChatLine> lines = {}) {
    CachedChatRoom room{
        .id = Uuid::random(), .project = "/a", .title = "Room", .lines = std::move(lines)};
    registry.mutate(room);
    return room;
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::function<void()> onChange;
  Published<std::optional<std::string>> notice{onChange, std::nullopt};
  Published<std::string> draft{onChange, ""};
  std::optional<Uuid> selected;
  std::vector<ChatPacket> sent;
  std::vector<Uuid> shown;
  ChatRoomRegistry registry{
      loop,
      store(),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> groups) { groups_ = groups; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return groups_; },
       .saveFailed = [] {},
       .acknowledge = [](const Uuid&) {}}};
  std::vector<ProjectSessionGroup> groups_;
};

// Another chat's refused text goes back into that chat's draft; the chat on
// screen keeps what the person types there.
TEST_F(ChatSendingTest, ALineRefusedInAnotherChatLeavesTheComposer) {
  const auto sending = makeSending();
  const CachedChatRoom other = heldRoom();
  selected = other.id;
  ASSERT_TRUE(sending->sendText("for the other chat"));
  const Uuid line = sent.back().request;
  selected = heldRoom().id;
  draft.set("typing here");
  shown.clear();

  sending->retractRejectedLine(line, std::nullopt);
  EXPECT_THAT(registry.room(other.id)->lines, IsEmpty());
  EXPECT_EQ(registry.room(other.id)->draft, "for the other chat");
  EXPECT_EQ(draft.get(), "typing here");
  EXPECT_THAT(shown, IsEmpty());
}

// The copies are made off the loop; when they come back the sending may be
// gone with its client, and nothing may be recorded or touched then.
TEST_F(ChatSendingTest, CopiesThatComeBackAfterTheSendingWentAreRecordedNowhere) {
  auto sending = makeSending();
  ChatLine line = chatLine("user", "", 1000);
  line.attachment = ChatAttachmentMeta{.kind = "file", .names = {"a.txt"}};
  const CachedChatRoom room = heldRoom({line});
  const auto picked = temp.path() / "a.txt";
  std::ofstream(picked) << "a";

  const TaskHandle task =
      spawn(loop,
            sending->storeAttachmentCopies({picked}, line.id,
                                           {.host = kHost, .project = "/a", .room = room.id}),
            "copies");
  loop.post([&] { sending.reset(); });
  ASSERT_TRUE(loop.runUntil([&] { return task.done(); }));
  // The copy was made: the sending went while it ran.
  const auto copies = temp.path() / "Attachments" / ChatHistoryStore::hostFolderName(kHost);
  ASSERT_TRUE(std::filesystem::exists(copies));
  EXPECT_EQ(std::ranges::distance(std::filesystem::directory_iterator(copies)), 1);
  EXPECT_EQ(registry.room(room.id)->lines.front().attachment->localFiles, std::nullopt);
}

}  // namespace
}  // namespace hx::test
