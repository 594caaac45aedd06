// Opening chats on its own, over a real rooms' registry in a temporary
// folder: the open the computer is asked for, its answer, and its time limit
// in virtual time.

#include "remote/chat/chat_opening.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "tests/remote/chat/chat_part_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatOpeningTest : public ChatPartTest {
 protected:
  std::unique_ptr<ChatOpening> makeOpening() {
    return std::make_unique<ChatOpening>(
        loop, registry,
        ChatOpening::Shown{
            .notice = notice, .projects = projects, .syncCandidateNodes = candidates},
        ChatOpening::Link{.ready = [] { return true; },
                          .send =
                              [this](const ChatPacket& packet) {
                                sent.push_back(packet);
                                return true;
                              },
                          .selected = [this] { return SelectedChat{.room = selected}; },
                          .enter =
                              [this](const CachedChatRoom& room) {
                                entered.push_back(room.id);
                                selected = room.id;
                              },
                          .syncRoom = [this](const Uuid& room, bool) { synced.push_back(room); },
                          .leaveHistory = [] {},
                          .storeAnnounced =
                              [this](const ChatPacket& packet) {
                                const CachedChatRoom room{.id = *packet.room,
                                                          .project = packet.project,
                                                          .title = "Opened",
                                                          .thread = packet.thread};
                                registry.mutate(room);
                                return room;
                              }});
  }
  // The computer's answer to the open sent as `open`.
  static ChatPacket opened(const ChatPacket& open) {
    ChatPacket answer{.kind = "opened", .request = open.request};
    answer.room = open.room;
    answer.thread = "T1";
    return answer;
  }
  std::function<void()> changed;
  Published<std::optional<std::string>> notice{changed, std::nullopt};
  Published<std::vector<ChatChoice>> projects{changed, {}};
  Published<std::vector<CatalogProjectNode>> candidates{changed, {}};
  std::optional<Uuid> selected;
  std::vector<ChatPacket> sent;
  std::vector<Uuid> entered;
  std::vector<Uuid> synced;
};

// Sends wait while an open waits, so an open never answered must end; its
// timer acts only while the part lives.
TEST_F(ChatOpeningTest, AnOpenNeverAnsweredIsGivenUpAfterItsTimeLimit) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "alive");
    sent.clear();
    notice.set(std::nullopt);
    auto opening = makeOpening();
    opening->openChat(std::nullopt, Uuid::random(), "T1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "open");
    EXPECT_TRUE(opening->isSwitching());
    if (gone) {
      opening.reset();
      wait(ChatOpening::kTimeout + Seconds{1});
      EXPECT_EQ(notice.get(), std::nullopt);
      continue;
    }

    wait(ChatOpening::kTimeout - Seconds{0.1});
    EXPECT_TRUE(opening->isSwitching());
    EXPECT_EQ(notice.get(), std::nullopt);
    wait(Seconds{0.1});
    EXPECT_FALSE(opening->isSwitching());
    EXPECT_EQ(notice.get(), ChatOpening::kTimedOut);

    // An answer after the time limit opens nothing.
    EXPECT_FALSE(opening->answerOpened(opened(sent[0])));
    EXPECT_THAT(entered, IsEmpty());
  }
}

// The newer open is the one waited for: the older one's answer and time
// limit change nothing, and the newer one's answer ends the wait for good.
TEST_F(ChatOpeningTest, ASecondOpenReplacesTheFirst) {
  auto opening = makeOpening();
  opening->openChat(std::nullopt, Uuid::random(), std::nullopt);
  wait(ChatOpening::kTimeout / 2);
  opening->openChat(std::nullopt, Uuid::random(), std::nullopt);
  ASSERT_EQ(sent.size(), 2u);

  EXPECT_FALSE(opening->answerOpened(opened(sent[0])));
  EXPECT_THAT(entered, IsEmpty());
  wait(ChatOpening::kTimeout / 2);
  EXPECT_TRUE(opening->isSwitching());
  EXPECT_EQ(notice.get(), std::nullopt);

  ASSERT_TRUE(opening->answerOpened(opened(sent[1])));
  EXPECT_THAT(entered, ElementsAre(*sent[1].room));
  EXPECT_THAT(synced, ElementsAre(*sent[1].room));
  EXPECT_TRUE(registry.room(*sent[1].room));
  EXPECT_FALSE(opening->isSwitching());
  wait(ChatOpening::kTimeout);
  EXPECT_EQ(notice.get(), std::nullopt);
}

// The connection going, or an error answering the open, ends the wait with
// no time-out to follow; an error answering something else does not.
TEST_F(ChatOpeningTest, TheWaitEndsWithTheConnectionOrTheOpensError) {
  struct Case {
    const char* name;
    std::function<void(ChatOpening&, const ChatPacket& open)> end;
    bool waits;
  };
  for (const Case& c : {
           Case{"connection gone", [](ChatOpening&o, const ChatPacket&) { o.reset(); }, false},
           Case{"the open's error",
                [](ChatOpening&o, const ChatPacket&open) { o.endOpen(open.request); }, false},
           Case{"another request's error",
                [](ChatOpening&o, const ChatPacket&) { o.endOpen(Uuid::random()); }, true},
       }) {
    SCOPED_TRACE(c.name);
    sent.clear();
    auto opening = makeOpening();
    opening->openChat(std::nullopt, Uuid::random(), std::nullopt);
    ASSERT_EQ(sent.size(), 1u);
    c.end(*opening, sent[0]);
    EXPECT_EQ(opening->isSwitching(), c.waits);
    EXPECT_EQ(opening->answerOpened(opened(sent[0])), c.waits);
    notice.set(std::nullopt);
    wait(ChatOpening::kTimeout);
    EXPECT_EQ(notice.get(), std::nullopt);
  }
}

}  // namespace
}  // namespace hx::test
