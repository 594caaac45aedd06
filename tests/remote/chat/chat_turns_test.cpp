// The turns' controls on their own, the selected chat and the connection
// played by hand through the link and the rooms held by a registry over a
// temporary store: what a slash action and a steer take from the selected
// chat, and in which order they hand their line and packet over.

#include "remote/chat/chat_turns.h"

#include <gmock/gmock.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ChatTurnsTest : public ::testing::Test {
 protected:
  ChatTurnsTest() { registry.bind("HOST-A"); }

  ManualEventLoop loop;
  TempFolder temp;
  std::function<void()> onChange = [] {};
  Published<std::vector<ChatApproval>> approvalList{onChange, {}};
  Published<std::map<Uuid, std::vector<ChatQueuedSubmissionItem>>> queuedItems{onChange, {}};
  Published<std::map<std::string, bool>> traceExpansion{onChange, {}};
  Published<std::optional<ChatSideChatReply>> sideChat{onChange, std::nullopt};
  Published<std::optional<std::string>> notice{onChange, std::nullopt};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  Published<std::map<Uuid, ChatThreadLiveSettings>> roomSettings{onChange, {}};
  Published<std::set<std::string>> running{onChange, {}};
  Published<std::vector<ChatLine>> lines{onChange, {}};

  bool ready = true;
  bool accepts = true;
  bool local = false;
  ChatTurns::Chat selected;
  // The chat newChat() makes and selects.
  std::optional<ChatTurns::Chat> made;
  // What the turns handed over, in order.
  std::vector<std::string> events;
  std::vector<ChatPacket> sent;
  std::vector<ChatLine> shownLines;
  std::vector<std::pair<Uuid, Uuid>> retracted;
  std::vector<ProjectSessionGroup> groups;

  // The rooms memory holds.
  ChatRoomRegistry registry{
      loop,
      ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments"),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> shown) { groups = shown; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return groups; }}};
  ChatApprovals approvals{{.approvals = approvalList, .toast = toast},
                          {.ready = [this] { return ready; },
                           .send = [](const ChatPacket&) { return true; },
                           .room = [this] { return selected.room; },
                           .thread = [this] { return selected.thread; },
                           .roomThread = [](const Uuid&) { return std::optional<std::string>(); }}};
  ChatTurns turns{loop,
                  {.queuedItems = queuedItems,
                   .traceManualExpansion = traceExpansion,
                   .activeSideChat = sideChat,
                   .notice = notice,
                   .roomSettings = roomSettings,
                   .runningThreadIDs = running,
                   .lines = lines},
                  registry,
                  approvals,
                  {.ready = [this] { return ready; },
                   .send =
                       [this](const ChatPacket& p) {
                         events.push_back("send " + p.kind);
                         if (accepts) sent.push_back(p);
                         return accepts;
                       },
                   .selected = [this] { return selected; },
                   .roomThread = [](const Uuid&) { return std::optional<std::string>(); },
                   .newChat = [this]() -> std::optional<Uuid> {
                     if (!made) return std::nullopt;
                     selected = *made;
                     return made->room;
                   },
                   .showSteer =
                       [this](const ChatLine& line) {
                         events.push_back("show");
                         shownLines.push_back(line);
                       },
                   .retract =
                       [this](const Uuid& line, const Uuid& room) {
                         events.push_back("retract");
                         retracted.emplace_back(line, room);
                       },
                   .resolveRoom = [](const ChatPacket& p) { return p.room; },
                   .local = [this] { return local; }}};
};

TEST_F(ChatTurnsTest, ASlashActionNamesTheChatItGoesTo) {
  const Uuid shown = Uuid::random();
  const Uuid other = Uuid::random();
  const Uuid fresh = Uuid::random();
  registry.hold(CachedChatRoom{.id = other, .project = "/src/lib", .thread = "T-other"});
  struct Case {
    const char* name;
    std::optional<ChatTurns::Chat> selection;
    std::optional<ChatTurns::Chat> newChat;
    std::optional<Uuid> room;
    std::optional<std::string> project;
    // The packet's room, project and thread; none: nothing is sent.
    std::optional<Uuid> target;
    std::optional<std::string> targetProject;
    std::optional<std::string> targetThread;
  };
  const ChatTurns::Chat shownChat{.room = shown, .project = "/src/app", .thread = "T-shown"};
  const std::vector<Case> cases{
      {"the selected chat", shownChat, std::nullopt, std::nullopt, std::nullopt, shown, "/src/app",
       "T-shown"},
      // A held room's thread wins over the selection's; the project given
      // wins over both.
      {"another held room", shownChat, std::nullopt, other, std::nullopt, other, "/src/app",
       "T-other"},
      {"another held room, its project given", shownChat, std::nullopt, other, "/src/given", other,
       "/src/given", "T-other"},
      // The new chat is the selected one once made: its project goes along.
      {"a new chat", ChatTurns::Chat{}, ChatTurns::Chat{.room = fresh, .project = "/src/new"},
       std::nullopt, std::nullopt, fresh, "/src/new", std::nullopt},
      {"nothing to act on", ChatTurns::Chat{}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    notice.set(std::nullopt);
    selected = c.selection.value_or(ChatTurns::Chat{});
    made = c.newChat;
    turns.startSideChat({.command = ChatSlashActionRequest::Command::compact}, c.room, c.project);
    if (!c.target) {
      EXPECT_THAT(sent, IsEmpty());
      EXPECT_EQ(notice.get(), ChatTurns::kConnectAndChooseAProject);
      continue;
    }
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].kind, "slashAction");
    EXPECT_EQ(sent[0].room, c.target);
    EXPECT_EQ(sent[0].project, c.targetProject);
    EXPECT_EQ(sent[0].thread, c.targetThread);
    EXPECT_EQ(notice.get(), std::nullopt);
  }
}

TEST_F(ChatTurnsTest, ASteerIsShownBeforeItLeavesAndTakenBackWhenRefused) {
  const Uuid room = Uuid::random();
  selected = {.room = room, .project = "/src/app", .thread = "T1"};
  roomSettings.set({{room, ChatThreadLiveSettings{.activeTurnID = "turn-7"}}});
  struct Case {
    const char* name;
    bool local;
    bool accepts;
    ChatDeliveryState delivery;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {"through the channel", false, true, ChatDeliveryState::sending, {"show", "send steerTurn"}},
      {"to the in-process sender",
       true,
       true,
       ChatDeliveryState::delivered,
       {"show", "send steerTurn"}},
      {"refused", false, false, ChatDeliveryState::sending, {"show", "send steerTurn", "retract"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    sent.clear();
    shownLines.clear();
    retracted.clear();
    local = c.local;
    accepts = c.accepts;
    turns.steerTurn(" Also the tests. ");
    EXPECT_EQ(events, c.events);
    ASSERT_THAT(shownLines, SizeIs(1));
    const ChatLine& line = shownLines[0];
    EXPECT_EQ(line.text, "Also the tests.");
    EXPECT_EQ(line.delivery, c.delivery);
    EXPECT_EQ(line.codexTurnID, "turn-7");
    if (c.accepts) {
      ASSERT_THAT(sent, SizeIs(1));
      EXPECT_EQ(sent[0].clientMessageID, line.id);
      EXPECT_EQ(sent[0].turnID, "turn-7");
      EXPECT_THAT(retracted, IsEmpty());
    } else {
      EXPECT_THAT(retracted, ElementsAre(std::pair(line.id, room)));
    }
  }
}

}  // namespace
}  // namespace hx::test
