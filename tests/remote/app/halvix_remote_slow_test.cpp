// HalvixRemote's pairing end to end: HalvixHost started as a person's
// session starts it (private XDG folders, Xvfb, logind's mock, the Node relay
// with TLS), and devices played by HalvixRemoteDriven, each with folders of
// its own, that pair by code, short link or full link, keep their computers
// in their vaults, reach them again and are refused with the faults' texts.
// A paired device calls its computer, whose calls run on Codex's own
// realtime voice (the real app-server, npm, pinned) against the fake
// realtime service and its media end; the device hears and speaks through a
// private PulseAudio, or finds no sound server and says so.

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
#include "core/codec/shell_quote.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "host/chat/project_chat_host.h"
#include "platform/webrtc/sound_server_audio_device.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"
#include "remote/voice/device_call_audio.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/codex/realtime_media_end.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/remote/driven_device.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tone_audio_delegate.h"
#include "tests/support/tone_audio_device.h"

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
      {"wrong-case prefix", "HALVIX://v2/" + body, DevicePairing::kNotACodeOrLink},
      {"body not base64url", std::string(RelayPairing::linkPrefix) + "*" + body.substr(1),
       DevicePairing::kNotACodeOrLink},
      {"8192 bytes",
       std::string(RelayPairing::linkPrefix) +
           std::string(8192 - RelayPairing::linkPrefix.size(), 'A'),
       DevicePairing::kNotACodeOrLink},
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
  // or "Computer offline"); the new process is greeted and the chat opens again,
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

// A shell window of the device's chat runs on the computer's own shell: a
// marker's echo, a sleep interrupted ("^C", 130), and then an echo in the
// same window answers again.
TEST_F(HalvixRemotePairing, AShellWindowRunsOnTheComputerAndAnswersAfterAnInterrupt) {
  startHost();
  Device device(*session_);
  device.start();
  pairByCode(device, [](const std::string& code) { return code; });
  ASSERT_TRUE(device.shows("Connected"));
  const Json opened = device.request({{"op", "shellOpen"}, {"label", "Studio"}});
  ASSERT_TRUE(opened["window"].is_string()) << opened.dump();
  const std::string window = opened["window"];
  const auto entries = [&] {
    return device.request({{"op", "shell"}, {"window", window}}).value("entries", Json::array());
  };
  // Until the window shows `count` entries, the last one ended.
  const auto ended = [&](std::size_t count) {
    Json shown;
    const bool done = test::eventually(
        [&] {
          shown = entries();
          return shown.size() == count && shown.back()["status"] != "Running…";
        },
        120'000);
    EXPECT_TRUE(done) << shown.dump();
    return shown.empty() ? Json::object() : shown.back();
  };
  const auto run = [&](const std::string& command) {
    EXPECT_EQ(device.request({{"op", "shellRun"}, {"window", window}, {"command", command}}),
              (Json{{"ok", true}}));
  };

  run("echo halvix-marker-one");
  const Json first = ended(1);
  EXPECT_EQ(first["output"], "halvix-marker-one\n");
  EXPECT_EQ(first["status"], nullptr);

  test::TempFolder marks;
  const fs::path sleeping = marks.path() / "sleeping";
  run("touch " + shellQuoted(sleeping.string()) + " && sleep 30");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(sleeping); }, 120'000));
  EXPECT_EQ(device.request({{"op", "shellInterrupt"}, {"window", window}}), (Json{{"ok", true}}));
  const Json interrupted = ended(2);
  EXPECT_EQ(interrupted["output"], "^C");
  EXPECT_EQ(interrupted["status"], "Exit 130");

  run("echo halvix-marker-two");
  const Json again = ended(3);
  EXPECT_EQ(again["output"], "halvix-marker-two\n");
  EXPECT_EQ(again["status"], nullptr);
}

// The processes whose environment names `home` as HOME: a device's program
// and whatever it started, a sound server it spawned included.
std::vector<int> processesOfHome(const fs::path& home) {
  std::vector<int> found;
  const std::string entry = "HOME=" + home.string();
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string environment = textOf(process.path() / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at,
                              entry) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// A call: the device's microphone and speaker are a private PulseAudio's
// null sink and its monitor, where the test plays the person's tone and
// listens. Codex's realtime voice answers the device's offer through the
// fake realtime service's media end, which plays a tone of its own.
class HalvixRemoteCall : public HalvixRemotePairing {
 protected:
  static constexpr double kSpoken = 440;
  static constexpr double kVoice = 660;
  static constexpr int kRate = test::ToneAudioDelegate::kRate;
  static constexpr std::size_t kStretch = kRate / 2;
  // A share of the power at a tone's frequency that no other sound gives.
  static constexpr double kAudible = 0.1;

  void SetUp() override {
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    if (!test::PrivateSoundServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
    HalvixRemotePairing::SetUp();
    if (IsSkipped()) return;
    home = std::make_unique<test::CodexHome>(
        model.port(), test::CodexHomeOptions{.realtimePort = realtime.port()});
    std::ofstream(home->home() / ".codex-global-state.json") << Json{
        {"local-projects",
         {{"call", {{"name", "Workspace"}, {"rootPaths", {home->workspace().string()}}}}}},
        {"project-order", Json::array({"call"})}}.dump();
    media = std::make_unique<test::RealtimeMediaEnd>(loop, realtime, kVoice);
    session_->additions = home->environment();
    // The host finds the Codex tool on its PATH.
    session_->additions["PATH"] =
        test::codexCli().parent_path().string() + ":" + session_->environment()["PATH"];
    startHost();
  }

  void TearDown() override { media.reset(); }

  std::string project() const { return chat::ProjectChatHost::projectID(home->workspace()); }

  // Polls `done` while the media end answers the offers and its loop runs.
  bool waitFor(const std::function<bool()>& done, int limitMs = 120'000) {
    return test::eventually(
        [&] {
          loop.runUntil([] { return false; }, Seconds(0.02));
          media->answerHeld();
          return done();
        },
        limitMs);
  }

  // Dials until what the call controls show passes `shown`: the computer's
  // projects come a moment after the chat connects, and a dial before them
  // is refused.
  bool dialUntil(Device& device, const std::function<bool(const Json&)>& shown, Json& call) {
    return waitFor([&] {
      call = device.request({{"op", "call"}});
      if (shown(call)) return true;
      if (call["call"].is_null()) device.request({{"op", "dial"}, {"project", project()}});
      return false;
    });
  }

  EventLoop loop;
  test::MockModel model;
  test::FakeRealtimeService realtime;
  std::unique_ptr<test::CodexHome> home;
  std::unique_ptr<test::RealtimeMediaEnd> media;
};

TEST_F(HalvixRemoteCall, TheCallIsHeardBothWaysAndHangingUpEndsItOnBothSidesWithItsLength) {
  test::PrivateSoundServer sound;
  sound.setAsDefault();
  Device device(*session_);
  device.extra["PULSE_SERVER"] = sound.address();
  device.start();
  pairByCode(device, [](const std::string& code) { return code; });
  ASSERT_TRUE(device.shows("Connected"));

  // The person: speaks into the device's microphone and listens at its
  // speaker, both the null sink.
  auto person = std::make_shared<test::ToneAudioDelegate>(kSpoken);
  auto room = webrtc::openSoundServerAudioDevice();
  ASSERT_TRUE(room->initializeWithDelegate(person));
  ASSERT_TRUE(room->startPlayout() && room->startRecording());

  Json call;
  ASSERT_TRUE(dialUntil(
      device, [](const Json& c) { return c["state"] == "In call"; }, call))
      << call.dump();
  std::vector<std::int16_t> stretch;
  EXPECT_TRUE(waitFor([&] {
    const auto heard = media->device().heard();
    if (heard.size() < kStretch) return false;
    stretch.assign(heard.end() - static_cast<std::ptrdiff_t>(kStretch), heard.end());
    return test::toneShare(stretch, kRate, kSpoken) > kAudible;
  })) << "the person's tone never reached the voice";
  EXPECT_TRUE(waitFor([&] {
    const auto recorded = person->recorded();
    if (recorded.size() < kStretch) return false;
    stretch.assign(recorded.end() - static_cast<std::ptrdiff_t>(kStretch), recorded.end());
    return test::toneShare(stretch, kRate, kVoice) > kAudible;
  })) << "the voice's tone never came out of the device";

  device.request({{"op", "hangUp"}});
  ASSERT_TRUE(waitFor([&] {
    call = device.request({{"op", "call"}});
    return call["call"].is_null();
  })) << call.dump();
  const std::string ended = call["notice"].is_string() ? call["notice"].get<std::string>() : "";
  EXPECT_TRUE(ended.starts_with("Call ended \u00B7 ") && ended.ends_with("s")) << call.dump();
  EXPECT_TRUE(waitFor([&] { return session_->hostLog().find("ended mode=") != std::string::npos; }))
      << "the host never ended the call";
  room->terminateDevice();
  device.stop();
}

TEST_F(HalvixRemoteCall, WithoutASoundServerTheDeviceSaysSoAndTheHostEndsTheCall) {
  Device device(*session_);
  device.extra["PULSE_SERVER"] = test::kNoSoundServer;
  device.start();
  pairByCode(device, [](const std::string& code) { return code; });
  ASSERT_TRUE(device.shows("Connected"));

  Json call;
  ASSERT_TRUE(dialUntil(
      device,
      [](const Json& c) { return c["notice"].is_string() && c["notice"] != "Choose a project"; },
      call))
      << call.dump();
  EXPECT_EQ(call["notice"], DeviceCallAudio::kNoAudioDevice) << call.dump();
  EXPECT_TRUE(call["call"].is_null());
  EXPECT_TRUE(waitFor([&] { return session_->hostLog().find("ended mode=") != std::string::npos; }))
      << "the host never ended the call";
  EXPECT_EQ(media->answered(), 0u);
  ASSERT_FALSE(processesOfHome(device.home()).empty()) << "the device's program is not seen";
  device.stop();
  EXPECT_TRUE(processesOfHome(device.home()).empty()) << "a process of the device is left";
}

}  // namespace
}  // namespace hx
