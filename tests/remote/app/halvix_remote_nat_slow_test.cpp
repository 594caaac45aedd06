// A device on another network reaching the computer at home: HalvixHost on
// a LAN behind one NAT router, HalvixRemoteDriven on a LAN behind another,
// and HalvixRelay with coturn (as the STUN server its "ice" answer names) on
// a public-looking address between them, each in a network namespace of the
// test's own (tests/support/netns). The two LANs cannot reach each other;
// both reach the service. The device pairs by the short code, views the
// desktop, moves the pointer, runs a command in the chat's shell window,
// sends a chat message that runs a turn of the computer's Codex (the pinned
// Codex tool against the mock model, both on the host's LAN) and sees its
// answer, and after the relay restarts reaches the computer and views it
// again with the pairing it has. The session's pair runs through the NAT mappings the STUN
// server showed, and the relay carries a small part of what the video does.
//
// Needs root, nftables, coturn (scripts/packages/test-peers.txt) and the
// Codex test peer; it skips with the reason elsewhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/json_codec.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/netns/nat_network.h"
#include "tests/support/relay/halvix_relay_process.h"
#include "tests/support/remote/driven_device.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/x_input_recorder.h"

// A namespace of its own: the unity build joins this file to its neighbours.
namespace hx::behind_nat {
namespace {

namespace fs = std::filesystem;
using test::DrivenDevice;
using test::NatNetwork;
using Clock = std::chrono::steady_clock;

constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr int kStunPort = 3478;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The colour blocks drawn on the host's desktop: where (fractions of the
// screen) and which.
struct Block {
  double x;
  double y;
  std::uint32_t colour;
};
const std::vector<Block> kBlocks = {
    {0.25, 0.25, 0xE02020}, {0.75, 0.25, 0x20C020}, {0.25, 0.75, 0x2040E0}, {0.75, 0.75, 0xE0E020}};

// The block colour nearest to `shown` ("RRGGBB"), when it is near enough for
// a picture through a lossy codec.
std::optional<std::uint32_t> blockColour(const std::string& shown) {
  const std::uint32_t value = std::stoul(shown, nullptr, 16);
  for (const auto& block : kBlocks) {
    int distance = 0;
    for (int shift : {16, 8, 0}) {
      distance += std::abs(static_cast<int>((value >> shift) & 0xFF) -
                           static_cast<int>((block.colour >> shift) & 0xFF));
    }
    if (distance < 120) return block.colour;
  }
  return std::nullopt;
}

// Moving pictures on the desktop while it lives: small blocks of changing
// colours all over the screen, which no encoder squeezes much. On a thread
// of its own with its own connection, so the video keeps flowing while the
// test drives the rest.
class Animation {
 public:
  explicit Animation(const std::string& display)
      : thread_([display](std::stop_token stop) {
          test::XDrawingClient drawing(display);
          std::mt19937 random(143);
          // At most five minutes, should the test never stop it: the picture
          // must still move when the test looks last, after the relay's
          // restart.
          for (int round = 0; round < 30'000 && !stop.stop_requested(); ++round) {
            std::vector<std::pair<test::XDrawingClient::Rect, std::uint32_t>> fills;
            for (int i = 0; i < 400; ++i) {
              fills.push_back({{static_cast<int>(random() % 1900), static_cast<int>(random() % 1060), 24, 24},
                               static_cast<std::uint32_t>(random() & 0xFFFFFF)});
            }
            drawing.fillAll(drawing.root(), fills);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}

 private:
  std::jthread thread_;
};

// What the device's statistics say of the desktop session: the report with
// the received video.
struct SessionPath {
  std::string localType, localAddress, remoteType, remoteAddress;
  std::uint64_t videoBytes = 0;
};

std::optional<SessionPath> sessionPath(const Json& reports) {
  for (const auto& report : reports) {
    std::map<std::string, Json> byID;
    for (const auto& entry : report) byID[entry["id"]] = entry;
    SessionPath path;
    bool video = false;
    std::string pairID;
    for (const auto& entry : report) {
      const Json& values = entry["values"];
      const std::string kind = values.value("kind", values.value("mediaType", ""));
      if (entry["type"] == "inbound-rtp" && (kind == "video" || values.contains("framesDecoded"))) {
        video = true;
        path.videoBytes += values.value("bytesReceived", std::uint64_t{0});
      }
      if (entry["type"] == "transport" && values.contains("selectedCandidatePairId"))
        pairID = values["selectedCandidatePairId"];
    }
    if (!video || !byID.contains(pairID)) continue;
    const Json& pair = byID[pairID]["values"];
    const auto candidate = [&](const char* key, std::string& type, std::string& address) {
      const auto found = byID.find(pair.value(key, ""));
      if (found == byID.end()) return;
      const Json& values = found->second["values"];
      type = values.value("candidateType", "");
      address = values.value("address", values.value("ip", ""));
    };
    candidate("localCandidateId", path.localType, path.localAddress);
    candidate("remoteCandidateId", path.remoteType, path.remoteAddress);
    return path;
  }
  return std::nullopt;
}

class HalvixRemoteBehindNat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
      GTEST_SKIP() << missing;
    if (::access(kTurnServer, X_OK) != 0)
      GTEST_SKIP() << "coturn is not installed (the STUN server): run scripts/setup.sh";
    if (test::codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    std::string why;
    network_ = NatNetwork::create(&why);
    if (!network_) GTEST_SKIP() << why;

    // The model Codex asks lives on the host's LAN, where the host starts
    // the tool: its 127.0.0.1 is that namespace's own.
    model_ = network_->hostLan().call([] { return std::make_unique<test::MockModel>(); });
    codexHome_ = std::make_unique<test::CodexHome>(model_->port());
    test::makeCatalogProject(codexHome_->home(), codexHome_->workspace());

    network_->start(network_->service(),
                    {kTurnServer, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                     "--listening-ip", NatNetwork::kServiceAddress, "--listening-port",
                     std::to_string(kStunPort), "--log-file", "stdout", "--simple-log",
                     // Its user database in the test's folder, not the machine's.
                     "--db", (logs_ / "turndb").string()},
                    logs_ / "coturn.txt");
    std::ofstream(logs_ / "relay.json")
        << Json{{"ice",
                 {{{"urls",
                    {"stun:" + std::string(NatNetwork::kServiceAddress) + ":" +
                     std::to_string(kStunPort)}}}}}}
               .dump();
    relay_ = network_->service().call([&] {
      return std::make_unique<test::HalvixRelayProcess>(test::HalvixRelayProcess::Options{
          .arguments = {"--config", (logs_ / "relay.json").string()},
          .address = NatNetwork::kServiceAddress});
    });
    countRelayBytes();
    session_ = std::make_unique<test::HostUserSession>(
        test::HostUserSession::Service{relay_->origin(), relay_->caFile()});
    // The host finds the pinned launcher on PATH, node in the system's folders.
    session_->additions = codexHome_->environment();
    session_->additions["PATH"] = test::codexCli().parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  }

  void TearDown() override {
    if (model_) model_->release();
    if (HasFailure() && session_) {
      std::cerr << "host log:\n" << session_->hostLog() << std::endl;
      std::cerr << "coturn log:\n" << test::textOf(logs_ / "coturn.txt") << std::endl;
    }
  }

  // Counts the relay's TCP bytes both ways in the service's namespace.
  void countRelayBytes() {
    const std::string port = std::to_string(relay_->port());
    std::ofstream(logs_ / "count.nft") << "table inet halvix_count {\n"
                                       << "  chain input {\n    type filter hook input priority 0;\n"
                                       << "    tcp dport " << port << " counter\n  }\n"
                                       << "  chain output {\n    type filter hook output priority 0;\n"
                                       << "    tcp sport " << port << " counter\n  }\n}\n";
    std::string output;
    ASSERT_EQ(network_->service().run("nft -f " + (logs_ / "count.nft").string(), &output), 0)
        << output;
  }
  std::uint64_t relayBytes() {
    std::string output;
    network_->service().run("nft list table inet halvix_count", &output);
    std::uint64_t total = 0;
    const std::regex counter("bytes ([0-9]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), counter);
         it != std::sregex_iterator(); ++it) {
      total += std::stoull((*it)[1].str());
    }
    return total;
  }

  std::string pair(DrivenDevice& device) { return device.pairWithConsoleCode(); }

  // Until the device's newest picture shows every block in its colour.
  bool blocksArrive(DrivenDevice& device, std::uint64_t afterFrames, int limitMs) {
    Json points = Json::array();
    for (const auto& block : kBlocks) points.push_back({block.x, block.y});
    return test::eventually(
        [&] {
          lastFrame_ = device.request({{"op", "frame"}, {"points", points}});
          if (lastFrame_["frames"].get<std::uint64_t>() <= afterFrames) return false;
          const Json& colours = lastFrame_["colours"];
          if (colours.size() != kBlocks.size()) return false;
          for (std::size_t i = 0; i < kBlocks.size(); ++i) {
            if (blockColour(colours[i]) != kBlocks[i].colour) return false;
          }
          return true;
        },
        limitMs);
  }

  Json stats(DrivenDevice& device) { return device.request({{"op", "stats"}})["reports"]; }

  // The session's picture at one moment: how many pictures the device was
  // given, the newest one's colours at points the animation paints (clear of
  // the blocks), and the video bytes received.
  struct Moment {
    std::uint64_t frames = 0;
    Json colours;
    std::uint64_t videoBytes = 0;
  };
  std::optional<Moment> moment(DrivenDevice& device) {
    Json points = Json::array();
    for (double x : {0.05, 0.5, 0.95}) {
      for (double y : {0.05, 0.5, 0.95}) points.push_back({x, y});
    }
    const Json frame = device.request({{"op", "frame"}, {"points", points}});
    const auto path = sessionPath(stats(device));
    if (!path) return std::nullopt;
    return Moment{frame["frames"], frame["colours"], path->videoBytes};
  }

  // Until the picture has moved on from `since`: ten new pictures, other
  // colours at the points and more bytes. How soon depends on how fast the
  // computer encodes (a loaded one was seen at one picture a second), not
  // whether.
  bool movesOn(DrivenDevice& device, const Moment& since, int limitMs) {
    return test::eventually(
        [&] {
          const auto now = moment(device);
          if (!now) return false;
          lastMoment_ = *now;
          return now->frames >= since.frames + 10 && now->colours != since.colours &&
                 now->videoBytes > since.videoBytes;
        },
        limitMs);
  }
  static std::string shown(const Moment& m) {
    return Json{{"frames", m.frames}, {"colours", m.colours}, {"videoBytes", m.videoBytes}}.dump();
  }

  test::TempFolder logs_;
  // Declared first, so that it goes last: the programs in its namespaces
  // end before the namespaces do.
  std::unique_ptr<NatNetwork> network_;
  std::unique_ptr<test::MockModel> model_;
  std::unique_ptr<test::CodexHome> codexHome_;
  std::unique_ptr<test::HalvixRelayProcess> relay_;
  std::unique_ptr<test::HostUserSession> session_;
  Json lastFrame_;
  Moment lastMoment_;
};

TEST_F(HalvixRemoteBehindNat, ADeviceOnAnotherNetworkPairsViewsDrivesChatsAndComesBackAfterARelayRestart) {
  const NatNetwork& net = *network_;
  const auto testStart = Clock::now();

  // The two LANs cannot reach each other; both reach the service, which
  // sees each by its router's public address.
  EXPECT_EQ(NatNetwork::tcpArrival(net.hostLan(), net.deviceLan(), NatNetwork::kDeviceAddress, 1500),
            std::nullopt);
  EXPECT_EQ(NatNetwork::tcpArrival(net.deviceLan(), net.hostLan(), NatNetwork::kHostAddress, 1500),
            std::nullopt);
  EXPECT_EQ(NatNetwork::tcpArrival(net.hostLan(), net.service(), NatNetwork::kServiceAddress, 5000),
            NatNetwork::kHostPublicAddress);
  EXPECT_EQ(NatNetwork::tcpArrival(net.deviceLan(), net.service(), NatNetwork::kServiceAddress, 5000),
            NatNetwork::kDevicePublicAddress);

  // The desktop: four colour blocks on a dark background.
  test::XDrawingClient drawing(session_->xvfb().name());
  drawing.paintBackground(0x101010);
  for (const auto& block : kBlocks) {
    drawing.createWindow({static_cast<int>(block.x * 1920) - 150, static_cast<int>(block.y * 1080) - 100,
                          300, 200},
                         block.colour);
  }
  drawing.sync();
  test::XInputRecorder pointer(session_->xvfb().name());

  net.hostLan().call([&] {
    session_->startHost();
    return true;
  });
  DrivenDevice device(*session_);
  net.deviceLan().call([&] {
    device.start();
    return true;
  });

  const auto pairingStart = Clock::now();
  const std::string hostID = pair(device);
  ASSERT_TRUE(device.shows("Connected", 60'000));
  const double pairedAfter = secondsSince(pairingStart);

  // The desktop arrives.
  const auto viewStart = Clock::now();
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), (Json{{"ok", true}}));
  ASSERT_TRUE(blocksArrive(device, 0, 60'000)) << lastFrame_.dump();
  const double firstPictureAfter = secondsSince(viewStart);
  EXPECT_EQ(lastFrame_["width"], 1920);
  EXPECT_EQ(lastFrame_["height"], 1080);

  // From here on the desktop moves, and the video with it.
  const auto videoStart = Clock::now();
  auto animation = std::make_unique<Animation>(session_->xvfb().name());

  // The pointer follows the device's moves.
  const auto reachedPoint = [&](double x, double y) {
    const int wantX = static_cast<int>(x * 1919 + 0.5);
    const int wantY = static_cast<int>(y * 1079 + 0.5);
    return test::eventually(
        [&] {
          device.request({{"op", "move"}, {"id", hostID}, {"x", x}, {"y", y}});
          for (const auto& event : pointer.collect()) {
            if (event.kind == test::XInputRecorder::Event::Kind::motion &&
                std::abs(event.x - wantX) <= 2 && std::abs(event.y - wantY) <= 2)
              return true;
          }
          return false;
        },
        30'000);
  };
  EXPECT_TRUE(reachedPoint(0.3, 0.6));
  EXPECT_TRUE(reachedPoint(0.7, 0.2));

  // The chat both ways: a command the device sends runs on the computer, and
  // its output comes back.
  const Json opened = device.request({{"op", "shellOpen"}, {"label", "Home"}});
  ASSERT_TRUE(opened["window"].is_string()) << opened.dump();
  EXPECT_EQ(device.request({{"op", "shellRun"},
                            {"window", opened["window"]},
                            {"command", "echo across-two-nats"}}),
            (Json{{"ok", true}}));
  Json shell;
  EXPECT_TRUE(test::eventually(
      [&] {
        shell = device.request({{"op", "shell"}, {"window", opened["window"]}});
        return shell.value("entries", Json::array()).size() == 1 &&
               shell["entries"][0]["output"] == "across-two-nats\n";
      },
      60'000))
      << shell.dump();

  // A chat message runs a Codex turn on the computer, and the answer comes
  // back to the device: the computer's project, synchronised first, then a
  // new chat in it.
  const auto turnStart = Clock::now();
  model_->enqueue(Json::array({Json::array({Json{{"text", "Hello from the computer at home."}}})}));
  Json sheet;
  ASSERT_TRUE(test::eventually(
      [&] {
        sheet = device.request({{"op", "syncSheet"}});
        return sheet["shown"] == true && !sheet["projects"].empty();
      },
      60'000))
      << sheet.dump();
  const std::string project = sheet["projects"][0]["id"];
  ASSERT_EQ(device.request({{"op", "sync"}, {"projects", {project}}}), (Json{{"ok", true}}));
  const Json room = device.request({{"op", "open"}, {"project", project}});
  ASSERT_TRUE(room["room"].is_string()) << room.dump();
  device.request({{"op", "send"}, {"text", "Say hello across the NATs"}});
  Json rows;
  EXPECT_TRUE(test::eventually(
      [&] {
        rows = device.request({{"op", "lines"}})["rows"];
        return std::ranges::any_of(rows, [](const Json& row) {
          return row["kind"] == "text" && row["text"] == "Hello from the computer at home.";
        });
      },
      120'000))
      << rows.dump();
  // The turn ran on the computer's Codex, which asked the model with the
  // device's words.
  EXPECT_NE(model_->requests().dump().find("Say hello across the NATs"), std::string::npos);
  const double chatTurnAfter = secondsSince(turnStart);

  // The relay restarts; the session's media, direct between the two, goes
  // on: while no relay runs, the picture keeps moving.
  const std::optional<Moment> beforeRestart = moment(device);
  ASSERT_TRUE(beforeRestart) << stats(device).dump();
  relay_->stop(SIGTERM);
  const auto relayStopped = Clock::now();
  EXPECT_TRUE(movesOn(device, *beforeRestart, 90'000))
      << shown(*beforeRestart) << " then " << shown(lastMoment_);
  const double movedWithoutRelay = secondsSince(relayStopped);
  const Moment relayDown = lastMoment_;
  // With the pairing they have, the device reaches the computer again.
  const auto restart = Clock::now();
  net.service().call([&] {
    relay_->start();
    return true;
  });
  Json reached;
  ASSERT_TRUE(test::eventually(
      [&] {
        reached = device.request({{"op", "reach"}, {"id", hostID}});
        return reached == Json{{"ok", true}};
      },
      60'000))
      << reached.dump();
  const double reachedAfter = secondsSince(restart);

  // The first session's picture still moves after the restart, and its
  // video outgrows what the relay carries: were the video relayed, the
  // relay would count at least its bytes. A loaded computer encodes fewer
  // bytes a second, so the video is given time, not a size.
  EXPECT_TRUE(movesOn(device, relayDown, 90'000))
      << shown(relayDown) << " then " << shown(lastMoment_);
  std::optional<SessionPath> path;
  test::eventually(
      [&] {
        path = sessionPath(stats(device));
        return path && path->videoBytes > 2 * relayBytes();
      },
      150'000);
  animation.reset();
  const double videoSeconds = secondsSince(videoStart);
  ASSERT_TRUE(path) << stats(device).dump();

  // The pair runs through the NAT mappings: the host is seen at its router's
  // public address, as the STUN server or the checks themselves showed it.
  EXPECT_TRUE(path->remoteType == "srflx" || path->remoteType == "prflx") << path->remoteType;
  EXPECT_EQ(path->remoteAddress, NatNetwork::kHostPublicAddress);
  EXPECT_TRUE(path->localType == "host" || path->localType == "srflx" || path->localType == "prflx")
      << path->localType;

  // The device views the desktop anew, through the restarted relay.
  lastFrame_ = device.request({{"op", "frame"}});
  const std::uint64_t framesBefore = lastFrame_["frames"];
  drawing.paintBackground(0x101010);
  for (const auto& block : kBlocks) {
    drawing.fill(drawing.root(),
                 {static_cast<int>(block.x * 1920) - 150, static_cast<int>(block.y * 1080) - 100, 300, 200},
                 block.colour);
  }
  drawing.sync();
  const auto viewAgain = Clock::now();
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), (Json{{"ok", true}}));
  ASSERT_TRUE(blocksArrive(device, framesBefore, 60'000)) << lastFrame_.dump();
  const double pictureAgainAfter = secondsSince(viewAgain);
  EXPECT_TRUE(device.shows("Connected", 60'000));
  EXPECT_EQ(device.list()["computers"].size(), 1u);

  const std::uint64_t relayed = relayBytes();
  EXPECT_LT(relayed, 1'000'000u);
  EXPECT_GT(path->videoBytes, relayed);

  const Json figures = {{"pairedSeconds", pairedAfter},
                        {"firstPictureSeconds", firstPictureAfter},
                        {"videoBytes", path->videoBytes},
                        {"videoSeconds", videoSeconds},
                        {"relayBytes", relayed},
                        {"pair", path->localType + " " + path->localAddress + " -> " +
                                     path->remoteType + " " + path->remoteAddress},
                        {"chatTurnSeconds", chatTurnAfter},
                        {"movedWithoutRelaySeconds", movedWithoutRelay},
                        {"reachedAfterRestartSeconds", reachedAfter},
                        {"pictureAfterRestartSeconds", pictureAgainAfter},
                        {"totalSeconds", secondsSince(testStart)}};
  RecordProperty("figures", figures.dump());
  std::cout << "behind NAT: " << figures.dump() << std::endl;
  device.stop();
}

}  // namespace
}  // namespace hx::behind_nat
