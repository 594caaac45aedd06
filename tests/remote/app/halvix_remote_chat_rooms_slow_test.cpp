// HalvixRemote's chat rooms across restarts: HalvixRemoteDriven with a
// computer paired before (its credentials written into the device's vault,
// its chats into the device's history store) and no computer answering.
// The program enters the stored room at the connect, keeps a draft typed
// just before quitting, and lists it under the computer after a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/chatstore/chat_history_store.h"
#include "core/trust/crypto.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class HalvixRemoteChatRooms : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(log());
      std::stringstream text;
      text << in.rdbuf();
      std::cerr << "device log:\n" << text.str() << std::endl;
    }
  }

  fs::path data() const { return home_.path() / "share" / RemoteProgram::kAppFolderName; }
  fs::path log() const { return home_.path() / "remote-stderr.txt"; }
  ChatHistoryStore store() const {
    return ChatHistoryStore(data() / "ClientChats", data() / "ClientAttachments");
  }

  // A computer paired before, on a relay that nobody answers.
  std::string pairedComputer(const std::string& name = "Studio") {
    const auto hostKey = crypto::P256PrivateKey::generate();
    const auto deviceKey = crypto::P256PrivateKey::generate();
    const std::string hostID = RelayDevice::make(name, hostKey.publicKey()).id;
    PairedComputerStore(data()).save(
        {.service = *Url::parse("https://127.0.0.1:9"),
         .device = RelayDevice::make("This device", deviceKey.publicKey(), hostID),
         .privateKey = deviceKey.rawRepresentation(),
         .hostPublicKey = hostKey.publicKey()},
        name);
    return hostID;
  }

  std::unique_ptr<test::RemoteProcess> start() {
    auto env = test::privateUserEnvironment(home_.path());
    // No system bus: the program goes without sleep notices.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    return std::make_unique<test::RemoteProcess>(env, log());
  }
  static void quit(test::RemoteProcess& process) {
    ASSERT_EQ(process.request({{"op", "quit"}}), (Json{{"ok", true}}));
    ASSERT_EQ(process.wait(), 0);
  }

  test::TempFolder home_;
};

TEST_F(HalvixRemoteChatRooms, ADraftTypedJustBeforeQuittingIsKeptAndListedUnderTheComputer) {
  const std::string hostID = pairedComputer();
  const CachedChatRoom room{.id = Uuid::random(),
                            .project = "/src/app",
                            .title = "Stored room",
                            .lines = {ChatLine{.id = Uuid::random(),
                                               .role = "assistant",
                                               .text = "stored answer",
                                               .date = WallTime::fromReferenceSeconds(100)}},
                            .updatedAt = WallTime::fromReferenceSeconds(100)};
  store().saveRoom(room, hostID, std::nullopt, false);
  CachedChatHost host;
  host.rooms.push_back({.id = room.id,
                        .project = room.project,
                        .title = room.title,
                        .updatedAt = room.updatedAt,
                        .lastText = "stored answer",
                        .lastRole = "assistant"});
  store().saveHost(host, hostID);

  auto first = start();
  EXPECT_EQ(first->request({{"op", "room"}}),
            (Json{{"room", room.id.toString()}, {"draft", ""}, {"lines", 1}}));
  ASSERT_EQ(first->request({{"op", "draft"}, {"text", "typed, not sent"}}), (Json{{"ok", true}}));
  // Well inside the quiet period of the draft's save.
  quit(*first);

  const fs::path database = data() / "ClientChats" / ChatHistoryStore::hostFolderName(hostID) /
                            (room.id.toString() + ".sqlite");
  int status = 0;
  const std::string draft =
      test::runCommand("sqlite3 -batch '" + database.string() +
                           "' \"SELECT json_extract(metadata,'$.draft') FROM room\"",
                       &status);
  ASSERT_EQ(status, 0) << draft;
  EXPECT_EQ(draft, "typed, not sent\n");

  auto second = start();
  EXPECT_EQ(second->request({{"op", "room"}})["draft"], "typed, not sent");
  const Json rows = second->request({{"op", "list"}})["computers"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["preview"], "typed, not sent");
  EXPECT_EQ(rows[0]["previewIsDraft"], true);
  quit(*second);
}

TEST_F(HalvixRemoteChatRooms, OlderStoredLinesArePagedInAndANewChatOpensOffline) {
  const std::string hostID = pairedComputer();
  CachedChatRoom room{.id = Uuid::random(),
                      .project = "/src/app",
                      .title = "Long room",
                      .updatedAt = WallTime::fromReferenceSeconds(100)};
  for (int i = 0; i < 35; ++i) {
    room.lines.push_back(ChatLine{.id = Uuid::random(),
                                  .role = "user",
                                  .text = "line " + std::to_string(i),
                                  .date = WallTime::fromReferenceSeconds(10 + i)});
  }
  store().saveRoom(room, hostID, std::nullopt, false);
  CachedChatHost host;
  host.rooms.push_back(
      {.id = room.id, .project = room.project, .title = room.title, .updatedAt = room.updatedAt});
  store().saveHost(host, hostID);

  auto program = start();
  ASSERT_EQ(program->request({{"op", "history"}, {"shown", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(program->request({{"op", "room"}})["lines"], 20);
  EXPECT_EQ(program->request({{"op", "older"}}),
            (Json{{"lines", 35}, {"hasOlder", false}, {"toast", nullptr}}));

  const Json opened = program->request({{"op", "open"}, {"project", "/src/app"}});
  ASSERT_TRUE(opened["room"].is_string());
  EXPECT_NE(opened["room"], room.id.toString());
  EXPECT_EQ(program->request({{"op", "room"}})["lines"], 0);
  quit(*program);
}

TEST_F(HalvixRemoteChatRooms, ForgetRemovesTheComputersChatsAttachmentsAndAccountOnly) {
  const std::string forgotten = pairedComputer("Studio");
  const std::string kept = pairedComputer("Laptop");
  const fs::path picture = home_.path() / "picture.png";
  std::ofstream(picture) << "png";
  for (const std::string& hostID : {forgotten, kept}) {
    const CachedChatRoom room{.id = Uuid::random(),
                              .project = "/src/app",
                              .title = "Room",
                              .updatedAt = WallTime::fromReferenceSeconds(100)};
    store().saveRoom(room, hostID, std::nullopt, false);
    CachedChatHost host;
    host.rooms.push_back(
        {.id = room.id, .project = room.project, .title = room.title, .updatedAt = room.updatedAt});
    store().saveHost(host, hostID);
    store().storeAttachment(picture, hostID);
  }
  const auto chats = [&](const std::string& hostID) {
    return data() / "ClientChats" / ChatHistoryStore::hostFolderName(hostID);
  };
  const auto attachments = [&](const std::string& hostID) {
    return data() / "ClientAttachments" / ChatHistoryStore::hostFolderName(hostID);
  };
  ASSERT_TRUE(fs::exists(chats(forgotten)) && fs::exists(attachments(forgotten)));

  auto program = start();
  EXPECT_EQ(program->request({{"op", "forget"}, {"id", forgotten}}), (Json{{"ok", true}}));
  quit(*program);
  EXPECT_FALSE(fs::exists(chats(forgotten)));
  EXPECT_FALSE(fs::exists(attachments(forgotten)));
  EXPECT_FALSE(PairedComputerStore(data()).credentials(forgotten));
  EXPECT_TRUE(fs::exists(chats(kept) / "index.json"));
  EXPECT_FALSE(fs::is_empty(attachments(kept)));
  EXPECT_TRUE(PairedComputerStore(data()).credentials(kept));
}

}  // namespace
}  // namespace hx
