// A device's dial: the refusals and their texts, the room the call takes,
// and the first packets with the voice's context.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/shell_quote.h"
#include "tests/host/voice/voice_calls_fixture.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

constexpr const char* kThread = "01a28028-ad12-7c20-9e22-75395ca0cc01";
constexpr const char* kOtherThread = "01a28028-ad12-7c20-9e22-75395ca0cc02";

class VoiceDialTest : public VoiceCallsTest {
 protected:
  void SetUp() override {
    VoiceCallsTest::SetUp();
    phone = &caller("Phone");
    tablet = &caller("Tablet");
  }

  // Codex's state database with these threads (id, title) of the first
  // project; false when the sqlite3 program is missing.
  bool threads(const std::vector<std::pair<std::string, std::string>>& rows) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return false;
    const auto home = temp.path() / "codex";
    std::filesystem::create_directories(home);
    std::string sql = readFile(testData() / "codex" / "state" / "state_schema.sql");
    const std::string folder = host->catalog().at(projectIDs[0]).directory.string();
    for (const auto& [id, title] : rows) {
      sql +=
          "INSERT INTO "
          "threads(id,rollout_path,created_at,updated_at,updated_at_ms,source,model_provider,cwd,"
          "title,"
          "sandbox_policy,approval_mode) VALUES('" +
          id + "','/nowhere/" + id +
          ".jsonl',1797446479,1797446500,"
          "1797446500000,'vscode','p','" +
          folder + "','" + title + "','s','a');";
    }
    const auto script = temp.path() / "threads.sql";
    std::ofstream(script) << sql;
    const std::string command = "sqlite3 " + shellQuoted((home / "state_5.sqlite").string()) +
                                " < " + shellQuoted(script.string());
    return std::system(command.c_str()) == 0;
  }

  // A room of the first project, put in place as the host's rooms are.
  void room(const Uuid& id, const std::string& project, std::optional<std::string> thread,
            std::set<std::string> members) {
    ActiveRoom r{.id = id, .project = project, .name = "Kept", .members = std::move(members)};
    r.thread = std::move(thread);
    host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[id] = r; });
  }

  // Sends the dial and waits for the phone's first answer when a thread
  // list is read on the way.
  std::vector<ChatPacket> dialFromPhone(const ChatPacket& packet, bool readsThreads) {
    const std::size_t before = phone->data->sent.size();
    packetFrom(*phone, packet);
    if (readsThreads) {
      EXPECT_TRUE(loop.runUntil([&] { return phone->data->sent.size() > before; }, Seconds(20)));
    }
    return packetsTo(*phone);
  }

  Device* phone = nullptr;
  Device* tablet = nullptr;
};

struct RefusalCase {
  const char* name;
  // Sets the host up; the phone's dial.
  std::function<ChatPacket(VoiceDialTest&, const Uuid& call)> arrange;
  // The text of the "ended" answer; none: no answer at all.
  std::optional<std::string> refusal;
  bool readsThreads = false;
};

class VoiceDialRefusalTest : public VoiceDialTest, public testing::WithParamInterface<RefusalCase> {
 public:
  // Gives the test's protected helpers to the table.
  using VoiceDialTest::dial;
  using VoiceDialTest::dialPacket;
  using VoiceDialTest::host;
  using VoiceDialTest::packetFrom;
  using VoiceDialTest::packetsTo;
  using VoiceDialTest::paired;
  using VoiceDialTest::phone;
  using VoiceDialTest::projectIDs;
  using VoiceDialTest::room;
  using VoiceDialTest::tablet;
  using VoiceDialTest::threads;
};

const RefusalCase refusalCases[] = {
    {"NoCallId",
     [](VoiceDialTest& t, const Uuid&) {
       ChatPacket p = static_cast<VoiceDialRefusalTest&>(t).dialPacket(Uuid::random());
       p.call.reset();
       return p;
     },
     "Choose a project"},
    {"ProjectNotInCatalog",
     [](VoiceDialTest& t, const Uuid& call) {
       ChatPacket p = static_cast<VoiceDialRefusalTest&>(t).dialPacket(call);
       p.project = "no-such-project";
       return p;
     },
     "Choose a project"},
    {"NamedRoomOfAProjectGoneFromTheCatalog",
     [](VoiceDialTest& t, const Uuid& call) {
       // The room's project counts, not the packet's.
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       const Uuid r = Uuid::random();
       s.room(r, "gone-project", std::nullopt, {});
       return s.dialPacket(call, r);
     },
     "Choose a project"},
    {"NamedRoomOnAnotherThread",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       const Uuid r = Uuid::random();
       s.room(r, s.projectIDs[0], kOtherThread, {});
       return s.dialPacket(call, r, kThread);
     },
     "Choose a project"},
    {"NoHardwareModel",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       for (RelayDevice& d : s.paired) d.hardwareModel.reset();
       s.host->setPairedDevices(s.paired);
       return s.dialPacket(call);
     },
     "Start the call from a paired device."},
    {"DeviceInACall",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       s.packetFrom(*s.phone, s.dialPacket(Uuid::random()));
       s.packetsTo(*s.phone);
       return s.dialPacket(call);
     },
     "Device is in a call"},
    {"NamedRoomInACall",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       const Uuid r = Uuid::random();
       s.packetFrom(*s.tablet, s.dialPacket(Uuid::random(), r));
       return s.dialPacket(call, r);
     },
     "This chat is already in a call"},
    {"ThreadRoomInACall",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       const Uuid r = Uuid::random();
       s.room(r, s.projectIDs[0], kThread, {s.tablet->id, s.phone->id});
       s.packetFrom(*s.tablet, s.dialPacket(Uuid::random(), r));
       return s.dialPacket(call, std::nullopt, kThread);
     },
     "This chat is already in a call"},
    {"ThreadNotAmongTheNewest",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       if (!s.threads({{kOtherThread, "Another"}})) ADD_FAILURE() << "needs the sqlite3 program";
       return s.dialPacket(call, std::nullopt, kThread);
     },
     "Chat list changed. Choose again.", true},
    {"ThreadListUnreadable",
     [](VoiceDialTest& t, const Uuid& call) {
       return static_cast<VoiceDialRefusalTest&>(t).dialPacket(call, std::nullopt, kThread);
     },
     "Chat list changed. Choose again.", true},
    {"LiveCallId",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       s.packetFrom(*s.tablet, s.dialPacket(call));
       return s.dialPacket(call);
     },
     std::nullopt},
    {"RoomIdOfTheCallTaken",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRefusalTest&>(t);
       s.room(call, s.projectIDs[0], std::nullopt, {});
       return s.dialPacket(call, std::nullopt, kThread);
     },
     std::nullopt},
};

TEST_P(VoiceDialRefusalTest, RefusedDial) {
  const RefusalCase& c = GetParam();
  const Uuid call = Uuid::random();
  const ChatPacket packet = c.arrange(*this, call);
  packetsTo(*phone);
  const std::vector<ProjectVoiceCalls::Call> before = [&] {
    std::vector<ProjectVoiceCalls::Call> out;
    for (const auto& [id, record] : voiceCalls->callTable()) out.push_back(record);
    return out;
  }();
  const std::vector<ChatPacket> answers = dialFromPhone(packet, c.readsThreads);
  if (!c.refusal) {
    EXPECT_TRUE(answers.empty()) << testing::PrintToString(described(answers));
  } else {
    ASSERT_EQ(answers.size(), 1u) << testing::PrintToString(described(answers));
    EXPECT_EQ(answers[0].kind, "ended");
    EXPECT_EQ(answers[0].text, c.refusal);
    EXPECT_EQ(answers[0].call, packet.call);
  }
  // Nothing was stored; a call that was there goes on.
  ASSERT_EQ(voiceCalls->callTable().size(), before.size());
  for (const auto& call : before) EXPECT_TRUE(voiceCalls->callTable().contains(call.id));
  EXPECT_EQ(voiceCalls->deadlines().size(), before.size());
}

INSTANTIATE_TEST_SUITE_P(Dials, VoiceDialRefusalTest, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return info.param.name;
                         });

struct RoomCase {
  const char* name;
  // Sets the host up; the phone's dial.
  std::function<ChatPacket(VoiceDialTest&, const Uuid& call)> arrange;
  // The call's room as it must be: its id (empty: the call's id), name,
  // thread and members (the phone is always among them).
  std::function<Uuid(const Uuid& call)> roomID;
  std::string name_;
  std::optional<std::string> thread;
  bool tabletIsMember = false;
  bool readsThreads = false;
};

class VoiceDialRoomTest : public VoiceDialTest, public testing::WithParamInterface<RoomCase> {
 public:
  using VoiceDialTest::dialPacket;
  using VoiceDialTest::phone;
  using VoiceDialTest::projectIDs;
  using VoiceDialTest::room;
  using VoiceDialTest::tablet;
  using VoiceDialTest::threads;
};

const Uuid kNamedRoom = Uuid::random();
const std::string kLongTitle =
    "Make the login screen remember the last account and show its picture beside the password "
    "field";

const RoomCase roomCases[] = {
    {"NoRoomNoThread",
     [](VoiceDialTest& t, const Uuid& call) {
       return static_cast<VoiceDialRoomTest&>(t).dialPacket(call);
     },
     [](const Uuid& call) { return call; }, "App \u00B7 Call", std::nullopt},
    {"ThreadTheSenderHasARoomFor",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRoomTest&>(t);
       s.room(kNamedRoom, s.projectIDs[0], kThread, {s.phone->id, s.tablet->id});
       return s.dialPacket(call, std::nullopt, kThread);
     },
     [](const Uuid&) { return kNamedRoom; }, "Kept", kThread, true},
    {"ListedThreadGetsARoomNamedAfterIt",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRoomTest&>(t);
       if (!s.threads({{kOtherThread, "Another"}, {kThread, kLongTitle}}))
         ADD_FAILURE() << "needs sqlite3";
       return s.dialPacket(call, std::nullopt, kThread);
     },
     [](const Uuid& call) { return call; }, kLongTitle.substr(0, 60), kThread, false, true},
    {"NamedRoomWithoutThreadTakesThePackets",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRoomTest&>(t);
       s.room(kNamedRoom, s.projectIDs[0], std::nullopt, {s.tablet->id});
       return s.dialPacket(call, kNamedRoom, kThread);
     },
     [](const Uuid&) { return kNamedRoom; }, "Kept", kThread, true},
    {"NamedRoomOnTheSameThread",
     [](VoiceDialTest& t, const Uuid& call) {
       auto& s = static_cast<VoiceDialRoomTest&>(t);
       s.room(kNamedRoom, s.projectIDs[0], kThread, {});
       return s.dialPacket(call, kNamedRoom);
     },
     [](const Uuid&) { return kNamedRoom; }, "Kept", kThread},
    {"NewNamedRoom",
     [](VoiceDialTest& t, const Uuid& call) {
       return static_cast<VoiceDialRoomTest&>(t).dialPacket(call, kNamedRoom, kThread);
     },
     [](const Uuid&) { return kNamedRoom; }, "App", kThread},
};

TEST_P(VoiceDialRoomTest, RoomOfTheCall) {
  const RoomCase& c = GetParam();
  const Uuid call = Uuid::random();
  const ChatPacket packet = c.arrange(*this, call);
  packetsTo(*phone);
  const std::vector<ChatPacket> answers = dialFromPhone(packet, c.readsThreads);
  ASSERT_EQ(kinds(answers), (std::vector<std::string>{"state", "opened", "outgoing"}))
      << testing::PrintToString(described(answers));
  const ProjectVoiceCalls::Call* made = record(call);
  ASSERT_NE(made, nullptr);
  const Uuid roomID = c.roomID(call);
  EXPECT_EQ(made->room, roomID);
  ASSERT_TRUE(host->rooms().contains(roomID));
  const ActiveRoom& r = host->rooms().at(roomID);
  EXPECT_EQ(r.project, projectIDs[0]);
  EXPECT_EQ(r.name, c.name_);
  EXPECT_EQ(r.thread, c.thread);
  std::set<std::string> members{phone->id};
  if (c.tabletIsMember) members.insert(tablet->id);
  EXPECT_EQ(r.members, members);
  // "opened" names the room as it is now.
  EXPECT_EQ(answers[1].room, roomID);
  EXPECT_EQ(answers[1].text, c.name_);
  EXPECT_EQ(answers[1].thread, c.thread);
  EXPECT_EQ(answers[1].call, call);
  EXPECT_EQ(answers[1].project, projectIDs[0]);
}

INSTANTIATE_TEST_SUITE_P(Dials, VoiceDialRoomTest, testing::ValuesIn(roomCases),
                         [](const testing::TestParamInfo<RoomCase>& info) {
                           return info.param.name;
                         });

TEST_F(VoiceDialTest, FirstPacketsAndTheVoicesContext) {
  ChatPacket packet = dialPacket(Uuid::random());
  packet.voiceConfig = VoiceConfigSummary{.configured = false, .providerName = "Mine"};
  // 15 lines, two of them the host's: the last 12 of the others, each cut
  // to 1200 scalars (an "é" takes two bytes and is never split).
  std::vector<ChatLine> lines;
  for (int i = 0; i < 15; ++i) {
    const std::string role = i == 4 || i == 9 ? "system" : (i % 2 == 0 ? "user" : "assistant");
    std::string text = std::to_string(i) + ":";
    for (int k = 0; k < 1300; ++k) text += "\u00E9";
    lines.push_back(
        ChatLine{.id = Uuid::random(), .role = role, .text = text, .date = loop.wallNow()});
  }
  packet.lines = lines;
  packetFrom(*phone, packet);
  const std::vector<ChatPacket> answers = packetsTo(*phone);
  ASSERT_EQ(kinds(answers), (std::vector<std::string>{"state", "opened", "outgoing"}));
  EXPECT_EQ(answers[0].text, "Connecting");
  EXPECT_EQ(answers[0].call, packet.call);
  EXPECT_EQ(answers[2].call, packet.call);
  EXPECT_EQ(answers[2].text, "App");
  EXPECT_EQ(answers[2].voiceConfig, packet.voiceConfig);
  for (const ChatPacket& p : answers) EXPECT_FALSE(p.lines) << p.kind;

  const ProjectVoiceCalls::Call* made = record(*packet.call);
  ASSERT_NE(made, nullptr);
  std::vector<std::string> kept;
  for (const auto& [role, text] : made->recentMessages) {
    EXPECT_EQ(std::ranges::count_if(
                  text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
              1200)
        << text.substr(0, 8);
    kept.push_back(role + " " + text.substr(0, text.find(':')));
  }
  // Lines 0..14 without 4 and 9 (system): the last 12 of the 13 left.
  EXPECT_EQ(kept, (std::vector<std::string>{"assistant 1", "user 2", "assistant 3", "assistant 5",
                                            "user 6", "assistant 7", "user 8", "user 10",
                                            "assistant 11", "user 12", "assistant 13", "user 14"}));
  EXPECT_EQ(made->origin, phone->id);
  EXPECT_EQ(made->phone, phone->id);
  EXPECT_FALSE(made->accepted || made->mediaReady || made->realtimeReady || made->temporaryThread);
  EXPECT_TRUE(voiceCalls->deadlines().contains(*packet.call));

  // Without a setting the call takes the default one.
  packetFrom(*tablet, dialPacket(Uuid::random()));
  const std::vector<ChatPacket> tabletAnswers = packetsTo(*tablet);
  ASSERT_EQ(tabletAnswers.size(), 3u);
  EXPECT_EQ(tabletAnswers[2].voiceConfig, VoiceConfigSummary::defaultSummary());
}

}  // namespace
}  // namespace hx::test
