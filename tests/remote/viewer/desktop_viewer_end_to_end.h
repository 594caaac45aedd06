#pragma once

// The desktop viewer end to end: HalvixHost started as a person's session
// starts it (Xvfb, logind's mock, the Node relay with TLS), a device played
// by HalvixRemoteDriven that pairs by the code the host shows, and the
// viewer in this process on the credentials that device keeps: its link,
// its session's viewer end and its video surface (alone, or in the viewer's
// whole window) on a private Xvfb. The test program links
// the leak suppressions of the media libraries (tests/CMakeLists.txt).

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
#include "remote/viewer/qt/desktop_viewer_window.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_drawing_client.h"

namespace hx::test {

namespace fs = std::filesystem;

inline const std::regex kPairingLine("^pairing: (halvix://p/([0-9]{8})|halvix://v2/.+)$");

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
    test::RemoteProcess device(deviceEnvironment(), home_ / "remote-stderr.txt");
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

  // HalvixRemoteDriven's: its own home, trusting the relay's authority.
  std::map<std::string, std::string> deviceEnvironment() {
    auto environment = test::privateUserEnvironment(home_.path());
    environment["SSL_CERT_FILE"] = world_->relay().caFile().string();
    return environment;
  }

  // Opens the viewer on `compression`: the surface in a window of its own
  // (960 x 540), or the viewer's whole window with the person's input going
  // to the link; the link on the model's loop.
  void view(const RelayCredentials& credentials, VideoCompression compression, bool wholeWindow = false) {
    if (wholeWindow) {
      auto viewer = std::make_unique<DesktopViewerWindow>("Studio");
      viewer->onInput = [this](const InputEvent& event) {
        model_.loop().post([this, event] {
          if (link_) link_->sendInput(event);
        });
      };
      viewer->onTerminal = [this] {
        model_.loop().post([this] {
          if (link_) link_->openTerminal();
        });
      };
      viewer_ = viewer.get();
      surface_ = &viewer->surface();
      window_ = std::move(viewer);
    } else {
      auto surface = std::make_unique<DesktopVideoSurface>();
      surface->resize(960, 540);
      surface_ = surface.get();
      window_ = std::move(surface);
    }
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    SessionRequest request;
    request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
    request.transportMode = DesktopTransportMode::direct;
    request.directMediaOnly = true;
    request.placement = DesktopPlacement::mirror;
    request.compression = compression;
    runOnAndWait(model_.loop(), [&, sink = surface_->sink()] {
      if (!factory_) factory_ = WebRTCFactoryConfig::makeFactory(model_.loop());
      link_ = std::make_unique<DesktopLink>(
          model_.loop(), DesktopLink::Parts{.credentials = credentials,
                                            .environment = RelayTransport::systemEnvironment(model_.loop()),
                                            .request = request,
                                            .decoding = decoding_.loop(),
                                            .present = [sink](DesktopFrame frame) { sink->renderFrame(std::move(frame)); },
                                            .factory = factory_,
                                            .terminal = terminal_});
      link_->start();
    });
  }

  void closeViewer() {
    runOnAndWait(model_.loop(), [this] {
      link_->stop();
      link_.reset();
    });
    window_.reset();
    surface_ = nullptr;
    viewer_ = nullptr;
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
    for (const auto& [key, value] : surface_->statistics()) text += ", " + key + " " + value;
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
    const QImage picture = surface_->grabFramebuffer();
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
  // The viewer's remote terminal, given to the next link.
  RemoteTerminal::Options terminal_;
  std::unique_ptr<DesktopLink> link_;
  std::unique_ptr<QWidget> window_;
  DesktopVideoSurface* surface_ = nullptr;
  DesktopViewerWindow* viewer_ = nullptr;
};

}  // namespace hx::test
