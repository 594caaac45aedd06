// Sending the composer's text: when a send is taken, what it leaves in the
// room, the outbox and the kept texts, and what the computer's "ack" and
// "rejected" do to the line.

#include <gmock/gmock.h>

#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::IsEmpty;

class ChatClientSendingTest : public ChatDispatchTest {
 protected:
  // Connected, as far as sending goes, with no channel to take a packet:
  // every text waits in the outbox.
  void readyWithoutChannel() { client->ready.set(true); }

  CachedChatRoom enteredRoom(std::string draft = "") {
    CachedChatRoom room = savedRoom("/src/app", "T1", {}, true);
    client->window().saveDraft(draft, true);
    return room;
  }
  const ChatLine* shown(const Uuid& id) const {
    const auto& lines = client->lines.get();
    const auto found = std::ranges::find(lines, id, &ChatLine::id);
    return found == lines.end() ? nullptr : &*found;
  }
  static ChatPacket answer(std::string kind, const Uuid& request,
                           std::optional<Uuid> room = std::nullopt) {
    ChatPacket p{.kind = std::move(kind), .request = request};
    p.room = room;
    return p;
  }
  std::size_t postedCount() { return Access::outbox(*client).postedTexts().size(); }
};

TEST_F(ChatClientSendingTest, AFullOutboxHoldsTheNextTextInTheComposer) {
  readyWithoutChannel();
  const CachedChatRoom room = enteredRoom();
  for (int i = 0; i < 31; ++i) Access::outbox(*client).add(packet("text"));

  client->window().saveDraft("the 32nd", false);
  EXPECT_TRUE(client->sending().sendText("the 32nd"));
  ASSERT_EQ(Access::outbox(*client).packets().size(), 32u);
  const ChatPacket& queued = Access::outbox(*client).packets().back();
  EXPECT_EQ(queued.kind, "text");
  EXPECT_EQ(queued.room, room.id);
  EXPECT_EQ(queued.project, "/src/app");
  EXPECT_EQ(queued.thread, "T1");
  EXPECT_EQ(queued.text, "the 32nd");
  EXPECT_EQ(queued.clientMessageID, std::nullopt);
  const ChatLine* line = shown(queued.request);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->delivery, ChatDeliveryState::sending);
  EXPECT_EQ(line->origin, MessageOrigin::client);
  EXPECT_EQ(client->draft.get(), "");
  EXPECT_EQ(store().loadRoom(room.id, kHost)->draft, "");
  EXPECT_EQ(client->notice.get(), std::nullopt);

  client->window().saveDraft("the 33rd", false);
  const std::size_t linesBefore = client->lines->size();
  EXPECT_FALSE(client->sending().sendText("the 33rd"));
  EXPECT_EQ(client->notice.get(), "Waiting to send.");
  EXPECT_EQ(Access::outbox(*client).packets().size(), 32u);
  EXPECT_EQ(client->lines->size(), linesBefore);
  EXPECT_EQ(client->draft.get(), "the 33rd");
  EXPECT_EQ(postedCount(), 1u);
}

// A text sent from elsewhere than the composer (a review from the diff
// viewer) leaves what the user is typing there, in the room as on screen.
TEST_F(ChatClientSendingTest, KeepDraftLeavesTheComposersText) {
  readyWithoutChannel();
  const CachedChatRoom room = enteredRoom("half a thought");
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    EXPECT_TRUE(client->sending().sendText("the review", keep));
    EXPECT_NE(shown(Access::outbox(*client).packets().back().request), nullptr);
    const std::string expected = keep ? "half a thought" : "";
    EXPECT_EQ(client->draft.get(), expected);
    loop.advance(ChatRoomRegistry::kPersistDelay);
    EXPECT_EQ(store().loadRoom(room.id, kHost)->draft, expected);
  }
  EXPECT_EQ(Access::outbox(*client).packets().size(), 2u);
}

TEST_F(ChatClientSendingTest, ALocalSenderTakesEveryTextDeliveredAtOnce) {
  goOnline();
  enteredRoom();
  for (int i = 0; i < 40; ++i) client->sending().sendText("text " + std::to_string(i));
  EXPECT_THAT(Access::outbox(*client).packets(), IsEmpty());
  ASSERT_EQ(sent.size(), 40u);
  for (const ChatPacket& p : sent) {
    const ChatLine* line = shown(p.request);
    ASSERT_NE(line, nullptr) << p.text.value_or("");
    EXPECT_EQ(line->delivery, ChatDeliveryState::delivered);
  }
}

TEST_F(ChatClientSendingTest, SendsThatCannotBeTakenChangeNothing) {
  struct Case {
    const char* name;
    bool ready;
    bool room;
    bool switching;
    std::string text;
  };
  const std::string longest(16000, 'x');
  int fresh = 0;
  for (const Case& c :
       {Case{"not ready", false, true, false, "hello"},
        Case{"no room", true, false, false, "hello"},
        Case{"a room opening", true, true, true, "hello"}, Case{"empty", true, true, false, ""},
        Case{"16,001 bytes", true, true, false, longest + "y"},
        Case{"16,000 bytes in 2-byte characters and one more", true, true, false,
             std::string(15999, 'x') + "é"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A computer of its own: no room remembered from an earlier case.
    client->useStorageHost("HOST-" + std::to_string(++fresh));
    client->ready.set(c.ready);
    if (c.room) enteredRoom(c.text);
    Access::switching(*client) = c.switching;
    const int before = changes;
    EXPECT_FALSE(client->sending().sendText(c.text));
    EXPECT_THAT(Access::outbox(*client).packets(), IsEmpty());
    EXPECT_THAT(Access::outbox(*client).postedTexts(), IsEmpty());
    EXPECT_THAT(client->lines.get(), IsEmpty());
    EXPECT_EQ(client->draft.get(), c.room ? c.text : "");
    EXPECT_EQ(changes, before);
  }

  readyWithoutChannel();
  enteredRoom();
  EXPECT_TRUE(client->sending().sendText(longest));
  ASSERT_EQ(Access::outbox(*client).packets().size(), 1u);
  EXPECT_EQ(Access::outbox(*client).packets().front().text, longest);
}

TEST_F(ChatClientSendingTest, AnAckWithoutRoomDeliversTheSelectedRoomsLineFirst) {
  readyWithoutChannel();
  ChatLine line = chatLine("user", "twice", 1000);
  line.delivery = ChatDeliveryState::sending;
  // The same line in a held room that sorts before the selected one.
  CachedChatRoom other = roomWith({line});
  other.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  client->roomRegistry().mutate(other);
  const CachedChatRoom selected = savedRoom("/src/app", "T1", {line}, true);

  client->handlePacket(answer("ack", line.id));
  EXPECT_EQ(loaded(selected.id).lines.front().delivery, ChatDeliveryState::delivered);
  EXPECT_EQ(shown(line.id)->delivery, ChatDeliveryState::delivered);
  EXPECT_EQ(loaded(other.id).lines.front().delivery, ChatDeliveryState::sending);
  EXPECT_EQ(store().loadRoom(selected.id, kHost)->lines.front().delivery,
            ChatDeliveryState::delivered);

  // The room named wins; a second "ack" writes nothing.
  client->handlePacket(answer("ack", line.id, other.id));
  EXPECT_EQ(loaded(other.id).lines.front().delivery, ChatDeliveryState::delivered);
  countRoomWrites(selected.id);
  const int before = changes;
  client->handlePacket(answer("ack", line.id));
  EXPECT_EQ(roomWrites(selected.id), 0);
  EXPECT_EQ(changes, before);
}

TEST_F(ChatClientSendingTest, ARejectedTextGoesBackOnlyIntoAnEmptyDraft) {
  struct Case {
    std::string draft;
    std::string expected;
  };
  for (const Case& c : {Case{"", "say it again"}, Case{"typed since", "typed since"}}) {
    SCOPED_TRACE(c.draft);
    TearDown();
    SetUp();
    readyWithoutChannel();
    const CachedChatRoom room = enteredRoom();
    client->sending().sendText("say it again");
    const Uuid line = Access::outbox(*client).packets().front().request;
    client->window().saveDraft(c.draft, true);

    ChatPacket rejected = answer("rejected", line);
    rejected.text = "Too long.";
    client->handlePacket(rejected);
    EXPECT_EQ(shown(line), nullptr);
    EXPECT_THAT(store().loadRoom(room.id, kHost)->lines, IsEmpty());
    EXPECT_EQ(client->draft.get(), c.expected);
    EXPECT_EQ(store().loadRoom(room.id, kHost)->draft, c.expected);
    EXPECT_EQ(client->toast.get(), "Too long.");
    EXPECT_THAT(Access::outbox(*client).packets(), IsEmpty());
    EXPECT_THAT(Access::outbox(*client).postedTexts(), IsEmpty());
  }
}

TEST_F(ChatClientSendingTest, ARejectedAttachmentLineWithoutAKeptTextRestoresNothing) {
  ChatLine line = chatLine("user", "caption", 1000);
  line.delivery = ChatDeliveryState::sending;
  line.attachment = ChatAttachmentMeta{.kind = "file", .names = {"notes.txt"}};
  const CachedChatRoom room = savedRoom("/src/app", "T1", {line}, true);
  client->handlePacket(answer("rejected", line.id, room.id));
  EXPECT_EQ(shown(line.id), nullptr);
  EXPECT_EQ(client->draft.get(), "");
}

TEST_F(ChatClientSendingTest, AcknowledgedSendsKeepTheNewest32Texts) {
  goOnline();
  enteredRoom();
  for (int i = 0; i < 33; ++i) {
    client->sending().sendText("text " + std::to_string(i));
    client->handlePacket(answer("ack", sent.back().request));
  }
  const auto& kept = Access::outbox(*client).postedTexts();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back(), std::pair(sent.back().request, std::string("text 32")));
  EXPECT_EQ(kept.front().second, "text 1");
}

}  // namespace
}  // namespace hx::test
