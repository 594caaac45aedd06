// Desktop sessions of the host model on a private X server: the cursor tick
// over XFixes, and a whole session with a real viewer (headless Chromium,
// werift) that the test signals for the device, with the X server's real
// capture and input.

#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "host/model/host_model.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/fake_model_parts.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using test::FakeDesktopSignal;

constexpr std::uint16_t kXtermGlyph = 152;

SessionRequest xvfbRequest(VideoCompression compression = VideoCompression::automatic) {
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = 1024, .logicalHeight = 768};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  request.compression = compression;
  return request;
}

// The straight RGBA pixels of a PNG, with its size; nothing when it does
// not decode.
struct DecodedPNG {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<DecodedPNG> decodePNG(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPNG out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

class SessionModelOnXvfb : public ::testing::Test {
 protected:
  SessionModelOnXvfb() : defaults(folder / "user-defaults.json") {
    defaults.setString(HostModel::kAddressKey, "https://relay.example.com");
  }

  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    // One output of 1280 x 720 on a screen that can grow beside it, for a
    // virtual display.
    xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{.width = 6144, .height = 3072});
    auto server = display::RandrDisplayServer::open(xvfb->name());
    auto layout = server->layout();
    const std::uint32_t mode = server->createMode(display::DisplayMode::withRefresh(1280, 720, 60));
    server->addOutputMode(layout.outputs[0].id, mode);
    server->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
    server->setScreenSize(1280, 720);
    client = std::make_unique<test::XDrawingClient>(xvfb->name());
    client->paintBackground(0x336699);
  }

  void TearDown() override {
    model.reset();
    // Whatever the model left on the loop (a capture's stop) runs out.
    loop.runUntil([] { return false; }, Seconds(0.2));
  }

  // A started model on the X server: real capture, input, cursor and
  // displays; WebRTC real (`realMedia`) or the fake engine.
  void make(bool realMedia) {
    const std::string name = xvfb->name();
    HostModel::Desktop desktop;
    if (realMedia) {
      desktop.factory = webrtc::makeGstPeerConnectionFactory(loop);
    } else {
      fakeFactory = std::make_shared<test::FakePeerConnectionFactory>(loop);
      desktop.factory = fakeFactory;
    }
    desktop.captureSource = [name]() -> std::shared_ptr<capture::ScreenCaptureSource> {
      return capture::makeX11ScreenCaptureSource(name);
    };
    desktop.eventSink = [name]() -> std::shared_ptr<input::EventSink> { return input::XTestEventSink::open(name); };
    desktop.inputDisplays = display::RandrDisplayServer::open(name);
    desktop.cursor = cursor::X11CursorSource::open(name);
    desktop.userActivity = makeX11UserActivity(name);
    desktop.displaySleep = makeX11DisplaySleep(name);
    desktop.screenState = [] { return DesktopLockState::unlocked; };
    HostModel::Parts parts = test::fakeModelParts(folder.path(), defaults);
    parts.pasteboard = &pasteboard;
    parts.displayServer = display::RandrDisplayServer::open(name);
    parts.activateCodex = [] {};
    parts.makeService = [this](const Url& url, const std::string& token) -> std::unique_ptr<HostService> {
      made.push_back({.address = url.text, .token = token});
      auto service = std::make_unique<test::FakeHostService>(made.back());
      live = service.get();
      return service;
    };
    parts.desktop = std::move(desktop);
    std::filesystem::create_directories(folder / "data");
    model = std::make_unique<HostModel>(loop, std::move(parts));
    ASSERT_TRUE(loop.runUntil([&] { return live != nullptr; }, Seconds(10)));
    live->ready();
    phone = std::make_shared<FakeDesktopSignal>(
        DeviceIdentity{.id = "p1", .name = "Phone", .hardwareModel = std::nullopt, .publicKey = Bytes(65, 4)});
    live->onPeer(phone);
  }

  // Starts a session and waits until its capture runs.
  void startSession(const SessionRequest& request) {
    phone->deliver(SignalMessage::Start{request});
    ASSERT_TRUE(loop.runUntil([&] { return model->capture() && !model->starting(); }, Seconds(30)));
    ASSERT_TRUE(model->currentSession());
  }

  void wait(double seconds) {
    loop.runUntil([] { return false; }, Seconds(seconds));
  }

  std::vector<CursorState> cursorStates() {
    std::vector<CursorState> states;
    for (const auto& channel : fakeFactory->connections.back()->channels) {
      for (const auto& sent : channel->sent) {
        const SessionMessage message = SessionMessage::fromDataChannel(
            std::string_view(reinterpret_cast<const char*>(sent.data.data()), sent.data.size()));
        if (const auto* c = message.get<SessionMessage::Cursor>()) states.push_back(c->state);
      }
    }
    return states;
  }

  void openFakeChannels() {
    for (const auto& c : fakeFactory->connections.back()->channels) c->setState(webrtc::DataChannelState::open);
  }

  test::TempFolder folder;
  JsonFileUserDefaults defaults;
  EventLoop loop;
  test::FakePasteboard pasteboard;
  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<test::XDrawingClient> client;
  std::shared_ptr<test::FakePeerConnectionFactory> fakeFactory;
  std::deque<test::FakeHostService::Record> made;
  test::FakeHostService* live = nullptr;
  std::shared_ptr<FakeDesktopSignal> phone;
  std::unique_ptr<HostModel> model;
};

TEST_F(SessionModelOnXvfb, ThePointerLeftOfTheSessionDisplayIsAtItsLeftEdge) {
  make(false);
  // An extended session: the virtual display lies right of the screen, so
  // the pointer on the screen is left of it.
  SessionRequest extend = xvfbRequest();
  extend.placement = DesktopPlacement::extend;
  startSession(extend);
  if (HasFatalFailure()) return;
  openFakeChannels();
  client->warpPointer(100, 100);
  wait(0.2);
  ASSERT_FALSE(cursorStates().empty());
  EXPECT_EQ(cursorStates().back().point.x, 0);
  EXPECT_DOUBLE_EQ(cursorStates().back().point.y, 100.0 / 768);
  // Right of a display (x 1) the server never puts the pointer: it keeps
  // it on its outputs, and the virtual display is always the rightmost.
  // The fake cursor shows that case.
}

TEST_F(SessionModelOnXvfb, EnteringAWindowWithTheTextCursorSendsItsImageOnce) {
  make(false);
  startSession(xvfbRequest());
  if (HasFatalFailure()) return;
  openFakeChannels();
  client->warpPointer(900, 600);
  wait(0.3);
  const std::size_t before = cursorStates().size();
  const std::uint32_t window = client->createWindow({100, 100, 300, 200}, 0xEEEEEE);
  client->setCursorGlyph(window, kXtermGlyph);
  client->warpPointer(250, 200);
  wait(0.5);
  const auto states = cursorStates();
  std::vector<CursorState> images;
  for (std::size_t i = before; i < states.size(); ++i) {
    if (states[i].imagePNG) images.push_back(states[i]);
  }
  ASSERT_EQ(images.size(), 1u) << "one image, then positions only";
  EXPECT_GT(states.size() - before, 3u);

  // The PNG is the glyph the server shows, pixel for pixel (a glyph cursor
  // is opaque or clear, so premultiplied and straight colours agree).
  const auto shown = cursor::X11CursorSource::open(xvfb->name())->image();
  ASSERT_TRUE(shown);
  const auto decoded = decodePNG(*images[0].imagePNG);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, shown->width);
  ASSERT_EQ(decoded->height, shown->height);
  EXPECT_EQ(images[0].width, shown->width);
  EXPECT_EQ(images[0].hotX, shown->hotX);
  for (std::size_t i = 0; i < shown->argbPremultiplied.size(); ++i) {
    const std::uint32_t argb = shown->argbPremultiplied[i];
    const std::uint8_t* rgba = &decoded->rgba[i * 4];
    ASSERT_EQ(rgba[3], argb >> 24) << "pixel " << i;
    if (rgba[3] == 0) continue;
    ASSERT_EQ(rgba[0], (argb >> 16) & 0xFF) << "pixel " << i;
    ASSERT_EQ(rgba[1], (argb >> 8) & 0xFF) << "pixel " << i;
    ASSERT_EQ(rgba[2], argb & 0xFF) << "pixel " << i;
  }
}

TEST_F(SessionModelOnXvfb, PrivacySwitchesTheScreensOutputOffAfterTheFirstFrameAndRestoreBringsItBack) {
  make(false);
  SessionRequest extend = xvfbRequest();
  extend.placement = DesktopPlacement::extend;
  startSession(extend);
  if (HasFatalFailure()) return;
  openFakeChannels();
  ASSERT_TRUE(loop.runUntil([&] { return model->hasCapturedFrame(); }, Seconds(20)));
  auto server = display::RandrDisplayServer::open(xvfb->name());
  const auto crtcOn = [&] {
    for (const auto& crtc : server->layout().crtcs) {
      if (crtc.mode != 0 && !crtc.outputs.empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(crtcOn());
  model->rtc()->onMessage(SessionMessage::EnablePrivacy{});
  EXPECT_TRUE(model->snapshot().privacyActive);
  EXPECT_FALSE(crtcOn()) << "the physical output is off";
  int required = 0;
  for (const auto& sent : fakeFactory->connections.back()->channel("control-v1")->sent) {
    const SessionMessage message = SessionMessage::fromDataChannel(
        std::string_view(reinterpret_cast<const char*>(sent.data.data()), sent.data.size()));
    required += message.is<SessionMessage::DisplayConfirmationRequired>() ? 1 : 0;
  }
  EXPECT_EQ(required, 1);
  model->rtc()->onMessage(SessionMessage::RestoreDisplay{});
  EXPECT_FALSE(model->snapshot().privacyActive);
  EXPECT_TRUE(crtcOn());
}

// The device's side of a real session: the test relays the model's offer
// and candidates to a viewer process and back, as the relay would.
class RealViewer {
 public:
  RealViewer(SessionModelOnXvfb& fixture, std::vector<std::string> command) : peer_(std::move(command)) {
    (void)fixture;
  }

  // Answers the offer and trickles candidates until the viewer's check
  // holds.
  bool connect(EventLoop& loop, FakeDesktopSignal& phone, const std::function<bool(test::RemotePeer&)>& done) {
    std::size_t seen = 0;
    bool answered = false;
    for (int round = 0; round < 1200; ++round) {
      Json local = Json::array();
      for (; seen < phone.sent.size(); ++seen) {
        const SignalMessage& message = phone.sent[seen];
        if (const auto* sdp = message.get<SignalMessage::Sdp>(); sdp && !answered) {
          const Json answer = peer_.request({{"op", "answer"}, {"sdp", sdp->value}});
          phone.deliver(SignalMessage::Sdp{"answer", answer["sdp"].get<std::string>()});
          answered = true;
        } else if (const auto* ice = message.get<SignalMessage::Ice>()) {
          Json candidate = {{"candidate", ice->sdp}, {"sdpMLineIndex", ice->index}};
          if (ice->mid) candidate["sdpMid"] = *ice->mid;
          local.push_back(candidate);
        }
      }
      if (answered) {
        const Json reply = peer_.request({{"op", "candidates"}, {"add", local}});
        for (const Json& c : reply["candidates"]) {
          phone.deliver(SignalMessage::Ice{
              .sdp = c["candidate"],
              .mid = c.contains("sdpMid") ? std::optional(c["sdpMid"].get<std::string>()) : std::nullopt,
              .index = c.value("sdpMLineIndex", 0)});
        }
        if (done(peer_)) return true;
      }
      loop.runUntil([] { return false; }, Seconds(0.05));
    }
    return false;
  }

  test::RemotePeer& peer() { return peer_; }

 private:
  test::RemotePeer peer_;
};

TEST_F(SessionModelOnXvfb, CompatibleVideoReachesChromiumAtTheCaptureSize) {
  make(true);
  startSession(xvfbRequest(VideoCompression::compatible));
  if (HasFatalFailure()) return;
  RealViewer viewer(*this, test::browserPeerCommand());
  Json video;
  const bool decoded = viewer.connect(loop, *phone, [&](test::RemotePeer& peer) {
    video = peer.request({{"op", "video"}});
    return video.value("framesDecoded", 0) >= 10;
  });
  ASSERT_TRUE(decoded) << video.dump();
  const ScreenCapture::Size size = ScreenCapture::outputSize(1280, 720, Quality::balanced);
  EXPECT_EQ(video["width"], size.width);
  EXPECT_EQ(video["height"], size.height);
  EXPECT_EQ(video["codec"], "video/H264");
  EXPECT_TRUE(model->hasCapturedFrame());

  // The device's pointer moves the X pointer while the model's loop is
  // busy: input never waits for the model.
  client->warpPointer(10, 10);
  auto pointer = cursor::X11CursorSource::open(xvfb->name());
  const Uuid session = *model->currentSession();
  bool movedWhileBusy = false;
  loop.post([&] {
    InputPacket packet{.sessionID = session,
                       .sequence = 1,
                       .event = InputEvent::Move{NormalizedPoint{0.5, 0.5}},
                       .surfaceID = std::nullopt,
                       .pointerSequence = std::nullopt,
                       .hostTime = std::nullopt};
    viewer.peer().request(
        {{"op", "sendText"}, {"label", "pointer-v1"}, {"text", SessionMessage(SessionMessage::Input{packet}).dataChannelText()}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until && !movedWhileBusy) {
      const auto at = pointer->pointer();
      movedWhileBusy = at && at->x == 640 && at->y == 360;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  wait(1);
  EXPECT_TRUE(movedWhileBusy);
}

TEST_F(SessionModelOnXvfb, AutomaticVideoReachesWeriftAsH265) {
  make(true);
  startSession(xvfbRequest(VideoCompression::automatic));
  if (HasFatalFailure()) return;
  RealViewer viewer(*this, test::weriftPeerCommand());
  Json video;
  const bool received = viewer.connect(loop, *phone, [&](test::RemotePeer& peer) {
    video = peer.request({{"op", "video"}});
    return video.value("frames", 0) >= 5;
  });
  ASSERT_TRUE(received) << video.dump();
  ASSERT_TRUE(model->rtc()->videoSender()->negotiatedCodec());
  EXPECT_EQ(model->rtc()->videoSender()->negotiatedCodec()->name, "H265");
  const std::vector<int> first = video["firstNalTypes"];
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 3), (std::vector<int>{32, 33, 34}));
}

}  // namespace
}  // namespace hx
