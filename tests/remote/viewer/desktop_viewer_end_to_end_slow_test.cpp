// The desktop viewer end to end: HalvixHost started as a person's session
// starts it (Xvfb, logind's mock, the Node relay with TLS), a device played
// by HalvixRemoteDriven that pairs by the code the host shows, and the
// viewer in this process on the credentials that device keeps: its link,
// its session's viewer end and its video surface on a private Xvfb.

#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>

#include "common/webrtc/webrtc_factory_config.h"
#include "core/protocol/video_quality.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/paired_computer_store.h"
#include "remote/viewer/desktop_link.h"
#include "remote/viewer/qt/desktop_frame_sink.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_drawing_client.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

const std::regex kPairingLine("^pairing: (halvix://p/([0-9]{8})|halvix://v2/.+)$");

// Coloured blocks an application drew on the host's screen.
struct Block {
  test::XDrawingClient::Rect rect;
  std::uint32_t colour;
};

class DesktopViewerEndToEnd : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBackground = 0x336699;

  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty()) GTEST_SKIP() << missing;
    world_ = std::make_unique<test::HostUserSession>();
    drawing_ = std::make_unique<test::XDrawingClient>(world_->xvfb().name());
    drawing_->paintBackground(kBackground);
    // The viewer in this process trusts the relay's authority as the device does.
    ::setenv("SSL_CERT_FILE", world_->relay().caFile().c_str(), 1);
  }

  void TearDown() override {
    runOnAndWait(model_.loop(), [this] {
      link_.reset();
      factory_.reset();
    });
    if (HasFailure() && world_) {
      const std::string log = world_->hostLog();
      std::cerr << "HalvixHost's log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
      std::ifstream device(home_ / "remote-stderr.txt");
      std::cerr << "device log:\n" << device.rdbuf() << "\n";
    }
  }

  // Pairs HalvixRemoteDriven by the code the console shows (a newer code
  // replaces the first when the device list comes in) and returns the
  // computer's credentials as the device keeps them.
  RelayCredentials pairDevice() {
    const fs::path data = home_ / "share" / RemoteProgram::kAppFolderName;
    fs::create_directories(data);
    std::ofstream(data / "user-defaults.json") << Json{{"HXServiceURL", world_->relay().origin()}}.dump();
    auto environment = test::privateUserEnvironment(home_.path());
    environment["SSL_CERT_FILE"] = world_->relay().caFile().string();
    test::RemoteProcess device(environment, home_ / "remote-stderr.txt");
    world_->host().send("pair");
    std::string line = world_->host().waitForLine(kPairingLine);
    std::string hostID;
    for (int attempt = 0; attempt < 20 && hostID.empty(); ++attempt) {
      if (attempt > 0) line = world_->host().latestLine(kPairingLine, 500).value_or(line);
      std::smatch match;
      if (!std::regex_search(line, match, kPairingLine)) break;
      const Json answer = device.request({{"op", "pair"}, {"text", match[1].str()}});
      if (answer.value("ok", false)) hostID = answer["id"];
    }
    EXPECT_EQ(device.request({{"op", "quit"}}), (Json{{"ok", true}}));
    EXPECT_EQ(device.wait(), 0);
    if (hostID.empty()) throw std::runtime_error("the device never paired");
    return PairedComputerStore(data).credentials(hostID).value();
  }

  // Opens the viewer on `compression`: the surface in a window of its own and
  // the link on the model's loop.
  void view(const RelayCredentials& credentials, VideoCompression compression) {
    window_ = std::make_unique<DesktopVideoSurface>();
    window_->resize(960, 540);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    SessionRequest request;
    request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
    request.transportMode = DesktopTransportMode::direct;
    request.directMediaOnly = true;
    request.placement = DesktopPlacement::mirror;
    request.compression = compression;
    runOnAndWait(model_.loop(), [&, sink = window_->sink()] {
      if (!factory_) factory_ = WebRTCFactoryConfig::makeFactory(model_.loop());
      link_ = std::make_unique<DesktopLink>(
          model_.loop(), DesktopLink::Parts{.credentials = credentials,
                                            .environment = RelayTransport::systemEnvironment(model_.loop()),
                                            .request = request,
                                            .decoding = decoding_.loop(),
                                            .present = [sink](DesktopFrame frame) { sink->renderFrame(std::move(frame)); },
                                            .factory = factory_});
      link_->start();
    });
  }

  void closeViewer() {
    runOnAndWait(model_.loop(), [this] {
      link_->stop();
      link_.reset();
    });
    window_.reset();
  }

  DesktopLink::Status status() {
    DesktopLink::Status now;
    runOnAndWait(model_.loop(), [&] { now = link_->status(); });
    return now;
  }
  // What the video did so far, for a failure's message.
  std::string progress() {
    DesktopVideoReceiver::Counters video;
    runOnAndWait(model_.loop(), [&] { video = link_->videoCounters(); });
    std::string text = " received " + std::to_string(video.received) + ", decoded " + std::to_string(video.decoded) +
                       ", failed " + std::to_string(video.failed) + ", dropped " + std::to_string(video.dropped);
    for (const auto& [key, value] : window_->statistics()) text += ", " + key + " " + value;
    return text;
  }
  std::string codec() {
    std::string now;
    runOnAndWait(model_.loop(), [&] { now = link_->videoCodec(); });
    return now;
  }

  // Whether every block's middle shows its colour in the surface's picture
  // (within what compression changes); the surface shows the 1920 x 1080
  // desktop at half size.
  bool blocksShown(const std::vector<Block>& blocks, std::string& seen) {
    const QImage picture = window_->grabFramebuffer();
    seen.clear();
    bool all = true;
    for (const auto& b : blocks) {
      const QColor c = picture.pixelColor((b.rect.x + b.rect.width / 2) / 2, (b.rect.y + b.rect.height / 2) / 2);
      const int want[3] = {int(b.colour >> 16) & 0xFF, int(b.colour >> 8) & 0xFF, int(b.colour) & 0xFF};
      const int got[3] = {c.red(), c.green(), c.blue()};
      for (int i = 0; i < 3; ++i) all = all && std::abs(got[i] - want[i]) <= 40;
      seen += c.name().toStdString() + " ";
    }
    return all;
  }

  std::unique_ptr<test::HostUserSession> world_;
  std::unique_ptr<test::XDrawingClient> drawing_;
  test::TempFolder home_;
  LoopThread model_{"viewer-model"};
  LoopThread decoding_{"viewer-decode"};
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::unique_ptr<DesktopLink> link_;
  std::unique_ptr<DesktopVideoSurface> window_;
};

TEST_F(DesktopViewerEndToEnd, EachCodecShowsTheDesktopAndASessionOutlivesAStillScreen) {
  std::vector<Block> blocks{
      {{120, 90, 240, 160}, 0xE02020},
      {{1500, 160, 280, 200}, 0x20C040},
      {{840, 780, 320, 180}, 0xF0D020},
  };
  for (const auto& b : blocks) drawing_->createWindow(b.rect, b.colour);
  drawing_->sync();
  world_->startHost();
  const RelayCredentials credentials = pairDevice();

  // The host streams H.264 for a device that asks for the compatible
  // compression and H.265 for any other.
  const std::pair<VideoCompression, const char*> codecs[] = {
      {VideoCompression::compatible, "H264"},
      {VideoCompression::hevc, "H265"},
  };
  for (const auto& [compression, name] : codecs) {
    SCOPED_TRACE(name);
    view(credentials, compression);
    std::string seen;
    EXPECT_TRUE(QTest::qWaitFor([&] { return blocksShown(blocks, seen); }, test::kHostAnswerLimitMs))
        << seen << progress();
    EXPECT_EQ(codec(), name);
    EXPECT_EQ(status().text, DesktopLink::kConnected);
    if (std::string_view(name) != "H265") closeViewer();
  }

  // The last session outlives a minute of a still screen, then shows what
  // changes on it.
  EXPECT_FALSE(QTest::qWaitFor([&] { return status().text != DesktopLink::kConnected; }, 60'000)) << status().text;
  blocks.push_back({{400, 500, 200, 120}, 0x20D0D0});
  drawing_->createWindow(blocks.back().rect, blocks.back().colour);
  drawing_->sync();
  std::string seen;
  EXPECT_TRUE(QTest::qWaitFor([&] { return blocksShown(blocks, seen); }, test::kHostAnswerLimitMs)) << seen;
  closeViewer();
}

}  // namespace
}  // namespace hx
