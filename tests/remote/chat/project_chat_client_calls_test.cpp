// Voice calls: dialling with the chat's context, the dial timer and how the
// host's call events move the call on.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the device's call audio and keeps what reached it.
struct RecordingCallAudio final : ChatCallAudio {
  void phoneEvent(const ChatPacket& packet) override { events.push_back(packet.kind); }
  void localHangup(const Uuid& call) override { hungUp.push_back(call); }
  std::vector<std::string> events;
  std::vector<Uuid> hungUp;
};

class ChatClientCallsTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    goOnline();
    client->callAudio = audio;
  }

  ChatPacket event(std::string kind, std::optional<Uuid> call,
                   std::optional<std::string> text = std::nullopt) const {
    ChatPacket p = packet(std::move(kind));
    p.call = call;
    p.text = std::move(text);
    return p;
  }

  static std::vector<ChatLine> mixedLines(int count, double from) {
    static const std::array<const char*, 3> roles = {"user", "assistant", "trace"};
    std::vector<ChatLine> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(
          chatLine(roles[static_cast<std::size_t>(i) % 3], "line " + std::to_string(i), from + i));
    }
    return out;
  }

  std::shared_ptr<RecordingCallAudio> audio = std::make_shared<RecordingCallAudio>();
  std::vector<Uuid>& hungUp = audio->hungUp;
  std::vector<std::string>& events = audio->events;
};

TEST_F(ChatClientCallsTest, ADialCarriesTheChatAndOneCallAtATime) {
  client->ready.set(false);
  client->calls().dial("p", std::nullopt, "T");
  EXPECT_EQ(client->callID.get(), std::nullopt);
  goOnline();
  client->calls().dial("p", std::nullopt, "T");
  ASSERT_THAT(sentKinds(), ElementsAre("dial"));
  EXPECT_EQ(sent[0].room, std::nullopt);
  EXPECT_EQ(sent[0].lines, std::nullopt);
  EXPECT_EQ(sent[0].thread, "T");
  EXPECT_EQ(sent[0].call, client->callID.get());
  EXPECT_EQ(client->callState.get(), "Calling…");
  const auto first = client->callID.get();
  client->calls().dial("p", std::nullopt, "U");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(client->callID.get(), first);
  // After "ended" a new call gets a timer of its own.
  wait(30);
  client->handlePacket(event("ended", first));
  client->calls().dial("p", std::nullopt, "T");
  EXPECT_NE(client->callID.get(), first);
  wait(64);
  EXPECT_TRUE(client->callID.get());
  wait(1);
  EXPECT_EQ(client->callID.get(), std::nullopt);
}

TEST_F(ChatClientCallsTest, TheContextIsTheLastTwelveConversationLinesOldestFirst) {
  const CachedChatRoom room = savedRoom("p", "T", mixedLines(30, 100));
  const auto context = client->calls().contextLines(room.id);
  ASSERT_TRUE(context);
  ASSERT_EQ(context->size(), 12u);
  EXPECT_EQ(context->front().text, "line 12");
  EXPECT_EQ(context->back().text, "line 28");
  for (const ChatLine& line : *context) {
    EXPECT_NE(line.role, "trace");
    EXPECT_EQ(line.origin, MessageOrigin::client);
    EXPECT_TRUE(
        std::ranges::none_of(room.lines, [&](const ChatLine& l) { return l.id == line.id; }));
  }
  client->calls().dial("p", room.id, std::nullopt);
  EXPECT_EQ(sent.back().thread, "T");
  EXPECT_EQ(sent.back().lines->size(), 12u);
}

TEST_F(ChatClientCallsTest, AShortRoomInMemoryFillsUpFromTheStore) {
  std::vector<ChatLine> lines = mixedLines(60, 100);
  lines.front().text = std::string(1199, 'a') + "ééé";
  const CachedChatRoom stored = savedRoom("p", "T", lines);
  CachedChatRoom shown = stored;
  shown.lines.erase(shown.lines.begin(), shown.lines.end() - 8);
  shown.hasOlderLocalLines = true;
  Access::loadedRooms(*client)[shown.id] = shown;
  const auto context = client->calls().contextLines(shown.id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->size(), 12u);
  EXPECT_EQ(context->back().text, "line 58");

  // A store with fewer lines gives what it holds, the long one cut to 1200.
  std::vector<ChatLine> few = mixedLines(9, 100);
  few.front().text = std::string(1199, 'a') + "ééé";
  const CachedChatRoom small = savedRoom("p", "U", few);
  CachedChatRoom smallShown = small;
  smallShown.lines.erase(smallShown.lines.begin(), smallShown.lines.begin() + 3);
  smallShown.hasOlderLocalLines = true;
  Access::loadedRooms(*client)[small.id] = smallShown;
  const auto all = client->calls().contextLines(small.id);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->front().text, std::string(1199, 'a') + "é");
}

TEST_F(ChatClientCallsTest, AnUnansweredDialIsHungUpAfterSixtyFiveSeconds) {
  client->calls().dial("p", std::nullopt, std::nullopt);
  const auto call = *client->callID.get();
  sent.clear();
  wait(64.9);
  EXPECT_THAT(sent, IsEmpty());
  wait(0.1);
  EXPECT_THAT(sentKinds(), ElementsAre("end"));
  EXPECT_EQ(sent[0].call, call);
  EXPECT_THAT(hungUp, ElementsAre(call));
  EXPECT_EQ(client->notice.get(), "Call timed out");
  EXPECT_EQ(client->callID.get(), std::nullopt);
  EXPECT_EQ(client->callState.get(), "");
}

TEST_F(ChatClientCallsTest, TheHostsAnswerStopsTheDialTimer) {
  for (const char* kind : {"ended", "In call", "通话中"}) {
    SCOPED_TRACE(kind);
    client->handlePacket(event("ended", client->callID.get()));
    client->calls().dial("p", std::nullopt, std::nullopt);
    const auto call = client->callID.get();
    wait(10);
    if (std::string(kind) == "ended") {
      client->handlePacket(event("ended", call));
    } else {
      client->handlePacket(event("state", call, kind));
      EXPECT_EQ(client->callState.get(), kind);
    }
    hungUp.clear();
    wait(60);
    EXPECT_THAT(hungUp, IsEmpty());
    EXPECT_EQ(client->callID.get(), std::string(kind) == "ended" ? std::nullopt : call);
  }
}

TEST_F(ChatClientCallsTest, EventsOfAnotherCallAreIgnoredAndOnesWithoutACallStartOne) {
  client->callState.set("stale");
  client->handlePacket(event("ended", Uuid::random(), "Hung up"));
  EXPECT_EQ(client->callState.get(), "");
  EXPECT_EQ(client->notice.get(), "Hung up");
  const Uuid call = Uuid::random();
  client->handlePacket(event("incoming", call, "Ringing"));
  EXPECT_EQ(client->callID.get(), call);
  EXPECT_EQ(client->callState.get(), "Ringing");
  events.clear();
  for (const char* kind : {"ended", "state", "voiceICE"}) {
    client->handlePacket(event(kind, Uuid::random(), "Other"));
  }
  client->handlePacket(event("speak", std::nullopt, "No call"));
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(client->callID.get(), call);
  EXPECT_EQ(client->callState.get(), "Ringing");
  client->handlePacket(event("voiceICE", call));
  client->handlePacket(event("speak", call, "Hello"));
  EXPECT_THAT(events, ElementsAre("voiceICE", "speak"));
  EXPECT_EQ(client->callState.get(), "Ringing");
}

}  // namespace
}  // namespace hx::test
