// Project chat end to end with two real programs: HalvixHost as a person's
// session starts it, running its own Codex road (the chat host's default
// broker on the tool it finds on PATH, here the pinned app-server against a
// mock model), and HalvixRemoteDriven with folders of its own, read through
// the view-models its window draws and, for the final answer, through the
// window itself on the session's Xvfb. One scenario: pairing and the first
// synchronisation, a turn that asks for approval, a second device outside
// the room, the host's restart, the device's kill and restart, and both
// programs' ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "core/codec/json_codec.h"
#include "remote/chat/project_chat_client.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/driven_device.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using test::DrivenDevice;

constexpr int kTurnLimitMs = 180'000;

class HalvixRemoteProjectChat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
      GTEST_SKIP() << missing;
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    model_ = std::make_unique<test::MockModel>();
    home_ = std::make_unique<test::CodexHome>(
        model_->port(),
        test::CodexHomeOptions{.approvalPolicy = "on-request", .sandbox = "workspace-write"});
    test::makeCatalogProject(home_->home(), home_->workspace());
    session_ = std::make_unique<test::HostUserSession>();
    // The host finds the pinned launcher on PATH, node in the system's folders.
    session_->additions = home_->environment();
    session_->additions["PATH"] =
        test::codexCli().parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
    session_->startHost();
  }
  void TearDown() override {
    if (model_) model_->release();
    if (HasFailure() && session_) std::cerr << "host log:\n" << session_->hostLog() << std::endl;
  }

  std::string pair(DrivenDevice& device) { return device.pairWithConsoleCode(); }

  static Json rows(DrivenDevice& device) { return device.request({{"op", "lines"}})["rows"]; }
  // The texts of the rows of `kind`, in order.
  static std::vector<std::string> texts(DrivenDevice& device, const std::string& kind) {
    std::vector<std::string> found;
    for (const auto& row : rows(device)) {
      if (row["kind"] == kind) found.push_back(row["text"]);
    }
    return found;
  }

  // The messages and traces in the order shown, which puts each turn's
  // message above its trace.
  static std::vector<std::string> turnOrder(DrivenDevice& device) {
    std::vector<std::string> found;
    for (const auto& row : rows(device)) {
      if (row["role"] == "user") found.push_back("user: " + row["text"].get<std::string>());
      if (row["kind"] == "trace") found.push_back("trace");
    }
    return found;
  }

  // The texts of the stored room's lines, oldest first.
  static std::vector<std::string> storedTexts(const fs::path& database) {
    int status = 0;
    const std::string out = test::runCommand("sqlite3 -batch -json '" + database.string() +
                                                 "' \"SELECT text FROM line ORDER BY date, seq\"",
                                             &status);
    std::vector<std::string> found;
    if (status != 0 || out.find('[') == std::string::npos) return found;
    for (const auto& row : parseJson(out))
      found.push_back(row["text"].get<std::string>());
    return found;
  }
  fs::path roomDatabase(DrivenDevice& device, const std::string& hostID, const std::string& room) {
    return device.data() / "ClientChats" / ChatHistoryStore::hostFolderName(hostID) /
           (room + ".sqlite");
  }

  std::unique_ptr<test::MockModel> model_;
  std::unique_ptr<test::CodexHome> home_;
  std::unique_ptr<test::HostUserSession> session_;
};

TEST_F(HalvixRemoteProjectChat, AChatWithTheComputersCodexFromPairingToBothEnds) {
  model_->enqueue(Json::array(
      {Json::array({Json{{"reasoning", "Look before touching."}},
                    Json{{"command", "touch approved.txt"}, {"escalate", "to create the file"}}}),
       Json::array({Json{{"text", "Created approved.txt."}}})}));
  DrivenDevice phone(*session_);
  phone.window = true;
  phone.start();
  const std::string hostID = pair(phone);
  ASSERT_TRUE(test::eventually([&] {
    return phone.request({{"op", "chat"}})["status"] == "Connected";
  }));

  // The first synchronisation's sheet lists the project; choosing it
  // completes the first synchronisation in the device's index.
  Json sheet;
  ASSERT_TRUE(test::eventually([&] {
    sheet = phone.request({{"op", "syncSheet"}});
    return sheet["shown"] == true && !sheet["projects"].empty();
  })) << sheet.dump();
  EXPECT_EQ(sheet["initial"], true);
  ASSERT_EQ(sheet["projects"].size(), 1u) << sheet.dump();
  EXPECT_EQ(sheet["projects"][0]["name"], "Workspace");
  const std::string project = sheet["projects"][0]["id"];
  ASSERT_EQ(phone.request({{"op", "sync"}, {"projects", {project}}}), (Json{{"ok", true}}));
  const fs::path index =
      phone.data() / "ClientChats" / ChatHistoryStore::hostFolderName(hostID) / "index.json";
  ASSERT_TRUE(test::eventually([&] {
    return fs::exists(index) &&
           parseJson(test::textOf(index)).value("hasCompletedInitialSync", false);
  }));

  // A new chat: the text is sending until the host's "ack".
  const std::string room = phone.request({{"op", "open"}, {"project", project}})["room"];
  ASSERT_FALSE(room.empty());
  phone.request({{"op", "send"}, {"text", "Make the file"}});
  const Json sent = rows(phone);
  const auto user =
      std::ranges::find_if(sent, [](const Json& row) { return row["role"] == "user"; });
  ASSERT_NE(user, sent.end()) << sent.dump();
  EXPECT_EQ((*user)["delivery"], "sending");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& row : rows(phone)) {
      if (row["role"] == "user") return row["delivery"] == "delivered";
    }
    return false;
  }));

  // Codex's reasoning reaches the conversation as its turn's trace, and the
  // new chat stays on screen while its first turn runs.
  const auto onScreen = [&] { return phone.request({{"op", "room"}})["room"] == room; };
  ASSERT_TRUE(
      test::eventually([&] { return !onScreen() || !texts(phone, "trace").empty(); }, kTurnLimitMs))
      << rows(phone).dump();
  ASSERT_TRUE(onScreen()) << phone.request({{"op", "room"}}).dump();
  // The bar shows the command of the chat on screen.
  Json bar;
  ASSERT_TRUE(test::eventually(
      [&] {
        bar = phone.request({{"op", "approvalBar"}});
        return bar["card"].is_object() || !bar["hint"].is_null();
      },
      kTurnLimitMs))
      << bar.dump() << "\n"
      << phone.request({{"op", "approvals"}}).dump();
  ASSERT_TRUE(bar["card"].is_object()) << bar.dump();
  EXPECT_TRUE(onScreen());
  // Codex runs it through the shell.
  EXPECT_NE(bar["card"]["summary"].get<std::string>().find("touch approved.txt"), std::string::npos)
      << bar.dump();
  ASSERT_EQ(phone.request({{"op", "press"}, {"button", "Allow once"}}), (Json{{"ok", true}}))
      << bar.dump();
  EXPECT_TRUE(test::eventually([&] { return fs::exists(home_->workspace() / "approved.txt"); },
                               kTurnLimitMs));
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto shown = texts(phone, "text");
        return std::ranges::find(shown, "Created approved.txt.") != shown.end();
      },
      kTurnLimitMs))
      << rows(phone).dump();
  // The finished turn folds into one trace that no longer works.
  EXPECT_TRUE(test::eventually(
      [&] {
        const Json shown = rows(phone);
        return std::ranges::count_if(shown,
                                     [](const Json& row) { return row["kind"] == "trace"; }) == 1 &&
               std::ranges::none_of(shown, [](const Json& row) {
                 return row.contains("trace") && row["trace"]["working"] == true;
               });
      },
      kTurnLimitMs))
      << rows(phone).dump();
  EXPECT_EQ(turnOrder(phone), (std::vector<std::string>{"user: Make the file", "trace"}))
      << rows(phone).dump();
  // The git panel lists the new file among the changes, untracked.
  const Json git = phone.request({{"op", "git"}});
  ASSERT_TRUE(git.contains("sections")) << git.dump();
  EXPECT_TRUE(std::ranges::any_of(git["sections"], [](const Json& section) {
    return section["heading"].get<std::string>().starts_with("Changes") &&
           std::ranges::find(section["rows"],
                             Json{{"path", "approved.txt"}, {"letter", "U"}, {"staged", false}}) !=
               section["rows"].end();
  })) << git.dump();
  // The chat window, opened from the computer list, draws the final answer
  // in its conversation.
  ASSERT_TRUE(test::eventually([&] { return phone.request({{"op", "showChat"}})["ok"] == true; }));
  Json drawn;
  EXPECT_TRUE(test::eventually([&] {
    drawn = phone.request({{"op", "windowLines"}});
    return drawn["shown"] == true && std::ranges::any_of(drawn["rows"], [](const Json& row) {
             return row["role"] == "assistant" &&
                    std::ranges::find(row["texts"], Json("Created approved.txt.")) !=
                        row["texts"].end();
           });
  })) << drawn.dump();
  const fs::path screenshots = test::binaryDir() / "screenshots" / "remote-app";
  fs::create_directories(screenshots);
  EXPECT_EQ(phone.request({{"op", "screenshot"},
                           {"path", (screenshots / "project-chat-final-answer.png").string()}}),
            (Json{{"ok", true}}));

  // A second device, not in the room, cannot answer the next turn's
  // approval; the first one can.
  DrivenDevice tablet(*session_);
  tablet.start();
  ASSERT_EQ(pair(tablet), hostID);
  model_->enqueue(Json::array(
      {Json::array({Json{{"command", "touch second.txt"}, {"escalate", "to create it"}}}),
       Json::array({Json{{"text", "Created second.txt."}}})}));
  ASSERT_TRUE(test::eventually([&] { return phone.request({{"op", "chat"}})["ready"] == true; }));
  phone.request({{"op", "send"}, {"text", "And another"}});
  ASSERT_TRUE(test::eventually(
      [&] {
        bar = phone.request({{"op", "approvalBar"}});
        return bar["card"].is_object() &&
               bar["card"]["summary"].get<std::string>().find("second.txt") != std::string::npos;
      },
      kTurnLimitMs))
      << bar.dump();
  const Json waiting = phone.request({{"op", "approvals"}})["approvals"];
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(tablet.request({{"op", "answer"}, {"id", waiting[0]}, {"accept", true}}),
            (Json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(home_->workspace() / "second.txt"));
  ASSERT_EQ(phone.request({{"op", "press"}, {"button", "Allow once"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(home_->workspace() / "second.txt"); },
                               kTurnLimitMs));
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto shown = texts(phone, "text");
        return std::ranges::find(shown, "Created second.txt.") != shown.end();
      },
      kTurnLimitMs))
      << rows(phone).dump();
  tablet.stop();

  // The host's restart on the same folders: the device leaves "Connected"
  // and comes back to it by itself, with every line once.
  const auto shownTexts = [&] {
    std::vector<std::string> found;
    for (const auto& row : rows(phone)) {
      if (row["kind"] != "capsule") found.push_back(row["text"]);
    }
    return found;
  };
  const std::vector<std::string> before = shownTexts();
  // By now the computer's history of the first turn has come in too.
  EXPECT_EQ(turnOrder(phone), (std::vector<std::string>{"user: Make the file", "trace",
                                                        "user: And another", "trace"}))
      << rows(phone).dump();
  phone.request({{"op", "chatStatuses"}});
  session_->restartHost();
  std::vector<std::string> statuses;
  ASSERT_TRUE(test::eventually([&] {
    const Json seen = phone.request({{"op", "chatStatuses"}});
    for (const auto& s : seen["statuses"]) statuses.push_back(s);
    const auto left = std::ranges::find_if(
        statuses, [](const std::string& s) { return s != ChatConnection::kConnected; });
    return left != statuses.end() &&
           std::find(left, statuses.end(), ChatConnection::kConnected) != statuses.end();
  })) << Json(statuses).dump();
  ASSERT_TRUE(test::eventually([&] { return phone.request({{"op", "chat"}})["ready"] == true; }));
  EXPECT_EQ(shownTexts(), before);
  std::set<std::string> ids;
  for (const auto& row : rows(phone))
    EXPECT_TRUE(ids.insert(row["id"]).second) << "shown twice: " << row.dump();
  ASSERT_TRUE(onScreen());
  const fs::path database = roomDatabase(phone, hostID, phone.request({{"op", "room"}})["room"]);
  EXPECT_TRUE(test::eventually([&] { return storedTexts(database) == shownTexts(); }))
      << Json(storedTexts(database)).dump() << "\n"
      << Json(shownTexts()).dump();

  // The device killed and started again shows the room from its store
  // before its link is up, and reconnecting adds no second copy of a line.
  ASSERT_EQ(phone.end(SIGKILL), 128 + SIGKILL);
  phone.start();
  ASSERT_TRUE(onScreen());
  EXPECT_EQ(shownTexts(), before) << "from the store";
  ASSERT_TRUE(test::eventually([&] { return phone.request({{"op", "chat"}})["ready"] == true; }));
  phone.request({{"op", "history"}, {"shown", true}});
  EXPECT_FALSE(test::eventually([&] { return shownTexts() != before; }, 5000))
      << rows(phone).dump();

  // Both end on SIGTERM: the device after writing the room's pending save.
  const std::string shown = phone.request({{"op", "room"}})["room"];
  phone.request({{"op", "draft"}, {"text", "typed, not sent"}});
  EXPECT_EQ(phone.end(SIGTERM), 0);
  int status = 0;
  const std::string draft =
      test::runCommand("sqlite3 -batch '" + roomDatabase(phone, hostID, shown).string() +
                           "' \"SELECT json_extract(metadata,'$.draft') FROM room\"",
                       &status);
  EXPECT_EQ(status, 0) << draft;
  EXPECT_EQ(draft, "typed, not sent\n");
  EXPECT_EQ(session_->host().wait(SIGTERM), 0);
}

}  // namespace
}  // namespace hx
