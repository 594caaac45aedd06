// HalvixRemote's pairing end to end: HalvixHost started as a person's
// session starts it (private XDG folders, Xvfb, logind's mock, the Node relay
// with TLS), and devices played by HalvixRemoteDriven, each with folders of
// its own, that pair by code, short link or full link, keep their computers
// in their vaults, reach them again and are refused with the faults' texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/codec/hex.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/driven_device.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using test::RemoteProcess;
using Device = test::DrivenDevice;

const std::regex kPairingLine("^pairing: (halvix://p/([0-9]{8})|halvix://v2/.+)$");

using test::textOf;

// Every file of a folder tree with its content.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = textOf(entry.path());
  }
  return files;
}

class HalvixRemotePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
      GTEST_SKIP() << missing;
    session_ = std::make_unique<test::HostUserSession>();
  }

  void startHost() {
    session_->startHost();
    session_->host().send("pair");
  }

  // The host's relay record, from the relay.
  Json hostRecord() {
    const Json state = session_->relay().control({{"op", "state"}});
    for (const auto& device : state["devices"]) {
      if (device["role"] == "host") return device;
    }
    throw std::runtime_error("the host never signed in");
  }
  std::vector<Json> clients() {
    std::vector<Json> found;
    const Json state = session_->relay().control({{"op", "state"}});
    for (const auto& device : state["devices"]) {
      if (device["role"] == "client") found.push_back(device);
    }
    return found;
  }
  // The link the relay holds for a short code.
  std::string linkOf(const std::string& code) {
    const Json state = session_->relay().control({{"op", "state"}});
    for (const auto& invitation : state["invitations"]) {
      if (invitation["code"] == code && invitation["link"].is_string()) return invitation["link"];
    }
    throw std::runtime_error("the relay holds no link for the code");
  }

  // Pairs `device` with the newest code the console shows, written by
  // `form`: a newer invitation (the device list came in meanwhile) replaces
  // the code shown first. The code's link is kept in `secrets`.
  std::string pairByCode(Device& device,
                         const std::function<std::string(const std::string&)>& form) {
    std::string line = session_->host().waitForLine(kPairingLine);
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (attempt > 0) line = session_->host().latestLine(kPairingLine, 500).value_or(line);
      std::smatch match;
      EXPECT_TRUE(std::regex_search(line, match, kPairingLine));
      const std::string code = match[2].str();
      if (code.empty()) throw std::runtime_error("no short code in: " + line);
      std::string link;
      try {
        link = linkOf(code);
      } catch (const std::exception&) {
        continue;  // replaced already
      }
      const Json answer = device.pair(form(code));
      if (answer.value("ok", false)) {
        secrets_.insert({code, "halvix://p/" + code, link});
        const RelayPairing invitation = RelayPairing::decode(link, WallTime::now());
        secrets_.insert({invitation.token, RelayPairing::enrollmentToken(invitation.token)});
        return answer["id"];
      }
      EXPECT_EQ(answer["error"], "Invalid or expired code.") << answer.dump();
    }
    throw std::runtime_error("the device never paired");
  }

  // An invitation of this host for `lifetime` from now, with a token of its own.
  std::string linkFor(Seconds lifetime) {
    return RelayPairing::make(*Url::parse(session_->relay().origin()),
                              RelayDevice::fromJson(hostRecord()), base64UrlEncode(randomBytes(32)),
                              WallTime::now() + lifetime)
        .encoded();
  }

  std::unique_ptr<test::HostUserSession> session_;
  std::set<std::string> secrets_;
};

TEST_F(HalvixRemotePairing, DevicesPairByCodeAndShortLinkAndReachTheirComputerAfterARestart) {
  startHost();
  Device first(*session_);
  Device second(*session_);
  first.start();
  second.start();

  const std::string hostID = pairByCode(
      first, [](const std::string& code) { return code.substr(0, 4) + " " + code.substr(4); });
  EXPECT_EQ(hostID, hostRecord()["id"]);
  EXPECT_EQ(pairByCode(second, [](const std::string& code) { return "halvix://p/" + code; }),
            hostID);

  const std::string firstID = first.credentials(hostID).device.id;
  const std::string secondID = second.credentials(hostID).device.id;
  session_->host().waitForLine(
      std::regex("^devices: (?=.*\\(" + firstID + "\\))(?=.*\\(" + secondID + "\\))"));
  const auto paired = clients();
  ASSERT_EQ(paired.size(), 2u);
  for (const auto& device : paired) {
    EXPECT_TRUE(device["id"] == firstID || device["id"] == secondID) << device.dump();
    EXPECT_FALSE(device.value("hardwareModel", "").empty()) << device.dump();
  }
  const std::string hostName = hostRecord()["name"];
  // The computer just paired is the chat's: its row shows the chat's status.
  EXPECT_TRUE(first.shows("Connected"));
  EXPECT_EQ(
      first.list(),
      (Json{{"computers",
             {{{"id", hostID}, {"name", hostName}, {"state", "Connected"}, {"readable", true}}}}}));

  // A second HalvixRemote on the same folders ends at once; the first goes on.
  auto shownEnvironment = first.environment();
  shownEnvironment["DISPLAY"] = session_->xvfb().name();
  EXPECT_EQ(RemoteProcess(shownEnvironment, first.log(), RemoteProcess::Program::shipped).wait(),
            0);
  EXPECT_EQ(first.list()["computers"].size(), 1u);

  // Restarted, the device reaches its computer from its vault alone.
  first.stop();
  first.start();
  EXPECT_TRUE(first.shows("Connected"));
  const std::int64_t since = session_->relay().lastSeq();
  EXPECT_EQ(first.request({{"op", "reach"}, {"id", hostID}}), (Json{{"ok", true}}));
  const Json events = session_->relay().control({{"op", "events"}, {"since", since}})["events"];
  bool signedIn = false;
  for (const auto& event : events) {
    EXPECT_NE(event["kind"], "resolve");
    if (event["kind"] == "authenticated" && event["device"] == firstID) {
      signedIn = true;
      EXPECT_TRUE(event["token"].is_null()) << event.dump();
    }
  }
  EXPECT_TRUE(signedIn) << events.dump();

  // Revoked on the computer, the device is told to pair again.
  session_->host().send("revoke " + secondID);
  session_->host().waitForLine(std::regex("^devices: (?!.*" + secondID + ")"));
  EXPECT_EQ(second.request({{"op", "reach"}, {"id", hostID}}), (Json{{"error", "Pair again."}}));
  EXPECT_TRUE(second.shows("Pair again."));

  // Forgetting keeps nothing of the computer.
  EXPECT_EQ(second.request({{"op", "forget"}, {"id", hostID}}), (Json{{"ok", true}}));
  EXPECT_EQ(second.list(), (Json{{"computers", Json::array()}}));
  EXPECT_FALSE(PairedComputerStore(second.data()).credentials(hostID));
}

TEST_F(HalvixRemotePairing, AHostOffTheOfficialRelayHandsOutAFullLink) {
  std::ofstream(session_->home() / "share/org.halvix.app/user-defaults.json")
      << Json{{"gateway.address", session_->relay().origin()}}.dump();
  session_->relay().control({{"op", "configure"}, {"shortCodes", false}});
  startHost();
  const std::string line = session_->host().waitForLine(std::regex("^pairing: halvix://v2/"));
  Device device(*session_);
  device.start();
  const Json answer = device.pair(line.substr(std::string("pairing: ").size()));
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["id"], hostRecord()["id"]);
  EXPECT_TRUE(device.shows("Connected"));
}

TEST_F(HalvixRemotePairing, RefusalsKeepVaultAndListAndNoSecretIsWrittenInTheClear) {
  startHost();
  Device device(*session_);
  device.start();
  const std::string hostID = pairByCode(device, [](const std::string& code) { return code; });
  const RelayCredentials kept = device.credentials(hostID);
  secrets_.insert(
      {base64Encode(kept.privateKey), base64UrlEncode(kept.privateKey), lowerHex(kept.privateKey)});
  const auto vault = filesUnder(device.data() / "Credentials");
  const Json list = device.computers();

  const std::string newest = session_->host().waitForLine(kPairingLine);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(newest, match, kPairingLine));
  std::string unknown = match[2].str();
  unknown[7] = unknown[7] == '0' ? '1' : '0';
  const std::string valid = linkFor(Seconds(600));
  const std::string body = valid.substr(RelayPairing::linkPrefix.size());
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"unknown code", unknown, "Invalid or expired code."},
      {"expired link", linkFor(Seconds(-1)), "Code expired."},
      {"wrong-case prefix", "HALVIX://v2/" + body, "Invalid message."},
      {"body not base64url", std::string(RelayPairing::linkPrefix) + "*" + body.substr(1),
       "Invalid message."},
      {"8192 bytes",
       std::string(RelayPairing::linkPrefix) +
           std::string(8192 - RelayPairing::linkPrefix.size(), 'A'),
       "Invalid message."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device.pair(c.text), (Json{{"error", c.refusal}})) << c.name;
    EXPECT_EQ(filesUnder(device.data() / "Credentials"), vault) << c.name;
    EXPECT_EQ(device.computers(), list) << c.name;
  }

  // A device without an official service never looks a code up.
  Device unofficial(*session_, false);
  unofficial.start();
  const std::int64_t since = session_->relay().lastSeq();
  EXPECT_EQ(unofficial.pair(match[2].str()), (Json{{"error", "Can't connect. Try again."}}));
  const Json events = session_->relay().control({{"op", "events"}, {"since", since}});
  for (const auto& event : events["events"]) EXPECT_NE(event["kind"], "resolve");

  // The link of a host that stopped: the relay takes the device, the host
  // never answers.
  const std::string stoppedLink = linkOf(match[2].str());
  secrets_.insert({stoppedLink, match[2].str()});
  ASSERT_EQ(session_->host().wait(SIGTERM), 0);
  EXPECT_EQ(device.pair(stoppedLink), (Json{{"error", "Can't connect. Try again."}}));
  EXPECT_EQ(filesUnder(device.data() / "Credentials"), vault);
  EXPECT_EQ(device.computers(), list);
  device.stop();

  // No key, token, code or link in the log, the settings or any plain file.
  std::map<std::string, std::string> plain = filesUnder(device.data());
  plain[device.log().string()] = textOf(device.log());
  for (const auto& [path, content] : plain) {
    if (fs::path(path).extension() == ".sealed" || fs::path(path).filename() == "master.key")
      continue;
    for (const auto& secret : secrets_) {
      EXPECT_EQ(content.find(secret), std::string::npos) << path << " holds a secret";
    }
  }
  EXPECT_TRUE(plain.contains((device.data() / "user-defaults.json").string()));
  EXPECT_NE(textOf(device.log()).find(hostID), std::string::npos)
      << "the log names the computer by id";
}

TEST_F(HalvixRemotePairing, TheChatComesBackConnectedByItselfAfterTheHostRestarts) {
  startHost();
  Device device(*session_);
  device.start();
  const std::string hostID = pairByCode(device, [](const std::string& code) { return code; });
  ASSERT_TRUE(device.shows("Connected"));
  EXPECT_EQ(
      device.request({{"op", "chat"}}),
      (Json{{"computer", hostID}, {"status", "Connected"}, {"notice", nullptr}, {"ready", true}}));
  device.request({{"op", "chatStatuses"}});

  session_->restartHost();
  // The channel to the old process ends (its close reason, "Reconnecting…"
  // or "Mac offline"); the new process is greeted and the chat opens again,
  // with no one asking.
  // Until the device notices the old process is gone its chat still says
  // ready, so only a ready read after the drop counts.
  std::vector<std::string> seen;
  bool dropped = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        const bool dropSeen = dropped;
        // Ready first: the statuses read after it end with the one it had.
        const bool ready = device.request({{"op", "chat"}})["ready"] == true;
        const Json statuses = device.request({{"op", "chatStatuses"}})["statuses"];
        for (const auto& status : statuses) {
          seen.push_back(status);
          if (status != "Connected") dropped = true;
        }
        return dropSeen && ready && !seen.empty() && seen.back() == "Connected";
      },
      180'000))
      << Json(seen).dump();
  EXPECT_TRUE(device.shows("Connected", 5'000));
}

}  // namespace
}  // namespace hx
