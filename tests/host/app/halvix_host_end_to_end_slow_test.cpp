// The whole host as a person runs it, end to end. HalvixHost is a child
// process with its own XDG folders, a private Xvfb as its display, logind's
// mock holding an unlocked session, the Node relay as its official service
// and its console on a pipe. The device is played as a device app would: the
// relay device pairs by the short code the console shows and carries signal
// messages over its sealed "desktop" channel, and headless Chromium (werift
// for H.265) is the media end the test signals for.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/clipboard_assembler.h"
#include "core/protocol/session_message.h"
#include "core/protocol/signal_message.h"
#include "core/protocol/terminal_frame.h"
#include "host/display/virtual_display_bridge.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/display/randr_display_server.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using test::HostProcess;

using test::eventually;

std::string base64Of(std::string_view text) { return base64Encode(bytesOf(text)); }

// The session messages among a channel's texts that decode, in order.
std::vector<SessionMessage> sessionMessages(const Json& texts) {
  std::vector<SessionMessage> messages;
  for (const auto& text : texts) {
    try {
      messages.push_back(SessionMessage::fromDataChannel(text.get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  return messages;
}

class HalvixHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::HostUserSession::missing(); !missing.empty()) GTEST_SKIP() << missing;
    if (!test::xclipAvailable()) GTEST_SKIP() << "xclip is not installed";
    world_ = std::make_unique<test::HostUserSession>();
    drawing_ = std::make_unique<test::XDrawingClient>(world_->xvfb().name());
    drawing_->paintBackground(kBackground);
    // The page keeps the session alive on its control channel once it is
    // open; werift only receives video.
    world_->heartbeat = [this] {
      if (viewer_ && mediaConnected_ && viewerIsPage_) {
        viewer_->request(
            {{"op", "sendBytes"},
             {"label", "control-v1"},
             {"data", base64Encode(bytesOf(SessionMessage(SessionMessage::Heartbeat{}).dataChannelText()))}});
      }
    };
  }

  void TearDown() override {
    // What the host logged explains most failures.
    if (HasFailure() && world_ && fs::exists(world_->errorLog())) {
      const std::string log = world_->hostLog();
      std::cerr << "HalvixHost's log:\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
    }
  }

  void startHost() { world_->startHost(); }
  void pairDevice() { ASSERT_NO_THROW(world_->pairDevice()); }
  HostProcess& host() { return world_->host(); }
  test::HostDevice& device() { return world_->device(); }
  test::FakeRelay& relay() { return world_->relay(); }
  std::string hostLog() const { return world_->hostLog(); }
  bool waitFor(const std::function<bool()>& done, int limitMs = test::kHostAnswerLimitMs) {
    return world_->waitFor(done, limitMs);
  }

  // Starts a session and carries the offer, the answer and candidates
  // between the host and `viewer` until `done` holds for the viewer.
  Uuid startSession(const SessionRequest& request, test::RemotePeer& viewer,
                    const std::function<bool(test::RemotePeer&)>& done) {
    test::HostUserSession::Offer offer;
    EXPECT_NO_THROW(offer = world_->startSession(request));
    if (offer.sdp.empty()) return Uuid();
    offerSdp_ = offer.sdp;
    const Json answer = viewer.request({{"op", "answer"}, {"sdp", offer.sdp}});
    world_->sendAnswer(answer.at("sdp").get<std::string>());
    const bool reached = waitFor([&] {
      Json candidates = Json::array();
      for (const auto& ice : world_->hostCandidates()) {
        Json candidate = {{"candidate", ice.sdp}, {"sdpMLineIndex", ice.index}};
        if (ice.mid) candidate["sdpMid"] = *ice.mid;
        candidates.push_back(candidate);
      }
      const Json reply = viewer.request({{"op", "candidates"}, {"add", candidates}});
      for (const Json& c : reply.at("candidates")) {
        world_->sendCandidate(SignalMessage::Ice{
            .sdp = c.at("candidate"),
            .mid = c.contains("sdpMid") && c["sdpMid"].is_string() ? std::optional(c["sdpMid"].get<std::string>())
                                                                   : std::nullopt,
            .index = c.value("sdpMLineIndex", 0)});
      }
      return done(viewer);
    });
    EXPECT_TRUE(reached);
    mediaConnected_ = reached;
    return offer.sessionID;
  }

  // The names of the X server's monitors now.
  std::vector<std::string> monitorNames() {
    std::vector<std::string> names;
    for (const auto& d : display::RandrDisplayServer::open(world_->xvfb().name())->displays()) names.push_back(d.name);
    return names;
  }

  // "what|who|why|mode" of the locks Halvix holds at logind.
  std::vector<std::string> halvixInhibitors() {
    std::vector<std::string> ours;
    for (const auto& lock : world_->logind().inhibitors()) {
      if (lock.find("|Halvix|") != std::string::npos) ours.push_back(lock);
    }
    return ours;
  }

  static constexpr std::uint32_t kBackground = 0x336699;

  std::unique_ptr<test::HostUserSession> world_;
  std::unique_ptr<test::XDrawingClient> drawing_;
  std::string offerSdp_;
  // The device's media end once a session runs.
  std::unique_ptr<test::RemotePeer> viewer_;
  // The page sends on the session's channels only once they are open.
  bool mediaConnected_ = false;
  // Chromium's page has channels to send on; werift only receives video.
  bool viewerIsPage_ = true;
};

SessionRequest deviceRequest(VideoCompression compression, DesktopPlacement placement) {
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  request.placement = placement;
  request.compression = compression;
  return request;
}

// One session message as the device's page sends it: these exact bytes.
Json pageSends(const std::string& label, const SessionMessage& message) {
  return {{"op", "sendBytes"}, {"label", label}, {"data", base64Of(message.dataChannelText())}};
}

// A host restarted on the same folders keeps its key and its pairings: the
// device greets it as before, pairing no second time, and starts a session.
TEST_F(HalvixHostEndToEnd, ARestartedHostKeepsItsKeyAndPairings) {
  startHost();
  pairDevice();
  if (HasFatalFailure()) return;
  ASSERT_NO_THROW(world_->restartHost());
  test::HostUserSession::Offer offer;
  ASSERT_NO_THROW(offer = world_->startSession(deviceRequest(VideoCompression::compatible, DesktopPlacement::mirror)));
  EXPECT_NE(offer.sdp.find("v=0"), std::string::npos);
}

TEST_F(HalvixHostEndToEnd, APairedDeviceUsesTheDesktopUntilItIsRevoked) {
  // Coloured blocks an application drew, found again in the decoded picture.
  struct Block {
    test::XDrawingClient::Rect rect;
    std::uint32_t colour;
  };
  const std::vector<Block> blocks{
      {{120, 90, 240, 160}, 0xE02020},
      {{1500, 160, 280, 200}, 0x20C040},
      {{840, 780, 320, 180}, 0xF0D020},
  };
  for (const auto& b : blocks) drawing_->createWindow(b.rect, b.colour);
  drawing_->sync();

  startHost();
  pairDevice();
  if (HasFatalFailure()) return;

  viewer_ = std::make_unique<test::RemotePeer>(test::browserPeerCommand());
  test::RemotePeer& browser = *viewer_;
  Json video;
  const Uuid session = startSession(deviceRequest(VideoCompression::compatible, DesktopPlacement::mirror), browser,
                                    [&](test::RemotePeer& viewer) {
                                      video = viewer.request({{"op", "video"}});
                                      return video.value("framesDecoded", 0) >= 10;
                                    });
  ASSERT_FALSE(HasFailure()) << video.dump();
  EXPECT_NE(offerSdp_.find("H264"), std::string::npos);
  EXPECT_EQ(video["codec"], "video/H264");
  EXPECT_EQ(video["width"], 1920);
  EXPECT_EQ(video["height"], 1080);
  const int decodedBefore = video["framesDecoded"];
  EXPECT_TRUE(waitFor([&] { return browser.request({{"op", "video"}})["framesDecoded"] > decodedBefore + 10; }));

  // Every block's middle shows its colour (within what compression changes).
  Json points = Json::array();
  for (const auto& b : blocks) points.push_back({b.rect.x + b.rect.width / 2, b.rect.y + b.rect.height / 2});
  points.push_back({60, 1000});
  std::vector<std::uint32_t> expected;
  for (const auto& b : blocks) expected.push_back(b.colour);
  expected.push_back(kBackground);
  Json pixels;
  const auto near = [](const Json& rgb, std::uint32_t colour) {
    const int want[3] = {int(colour >> 16) & 0xFF, int(colour >> 8) & 0xFF, int(colour) & 0xFF};
    for (int i = 0; i < 3; ++i) {
      if (std::abs(rgb[i].get<int>() - want[i]) > 40) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor([&] {
    pixels = browser.request({{"op", "pixels"}, {"points", points}});
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (pixels["rgb"].size() != expected.size() || !near(pixels["rgb"][i], expected[i])) return false;
    }
    return true;
  })) << pixels.dump();

  // Pointer packets move the X pointer to their pixel.
  std::uint64_t sequence = 0;
  const auto packet = [&](InputEvent event) {
    return SessionMessage::Input{InputPacket{.sessionID = session,
                                             .sequence = ++sequence,
                                             .event = std::move(event),
                                             .surfaceID = std::nullopt,
                                             .pointerSequence = std::nullopt,
                                             .hostTime = std::nullopt}};
  };
  auto pointer = cursor::X11CursorSource::open(world_->xvfb().name());
  browser.request(pageSends("pointer-v1", packet(InputEvent::Move{NormalizedPoint{0.25, 0.75}})));
  std::optional<cursor::PointerLocation> at;
  EXPECT_TRUE(waitFor([&] {
    at = pointer->pointer();
    // The injector spreads 0...1 over the first to the last pixel.
    return at && at->x == 480 && at->y == 809;
  })) << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "nowhere");

  // Keys and text type into the window under the pointer.
  test::XInputRecorder recorder(world_->xvfb().name());
  for (const std::uint16_t hid : {0x0B, 0x0C}) {  // h, i
    for (const bool down : {true, false}) {
      browser.request(pageSends("control-v1", packet(InputEvent::Key{.hid = hid, .down = down, .modifiers = {}})));
    }
  }
  browser.request(pageSends("control-v1", packet(InputEvent::Text{" there"})));
  // collect() hands out the events that came since it was last asked.
  std::vector<test::XInputRecorder::Event> events;
  std::u32string typed;
  EXPECT_TRUE(waitFor([&] {
    for (auto& e : recorder.collect()) events.push_back(e);
    typed = test::XInputRecorder::typed(events);
    return typed == U"hi there";
  })) << typed.size();

  // The device's clipboard text is what the desktop pastes.
  const std::string fromDevice = "copied on the phone ✓";
  for (const auto& chunk : ClipboardAssembler::split(fromDevice, ClipboardAssembler::maximumChunkBytes)) {
    browser.request(pageSends("control-v1", SessionMessage::Clipboard{chunk}));
  }
  EXPECT_TRUE(test::waitUntil([&] {
    try {
      return test::xclipPaste(world_->xvfb().name()) == fromDevice;
    } catch (const std::exception&) {
      return false;
    }
  }));

  // Text another application copies reaches the device in clipboard chunks.
  const std::string fromDesktop = "copied on the desktop";
  test::XclipCopy copy(world_->xvfb().name(), fromDesktop);
  ASSERT_TRUE(test::waitUntil([&] { return test::xclipPaste(world_->xvfb().name()) == fromDesktop; }));
  browser.request(pageSends("control-v1", SessionMessage::RequestClipboard{}));
  std::string pasted;
  EXPECT_TRUE(waitFor([&] {
    const Json found =
        browser.request({{"op", "messages"}, {"label", "control-v1"}, {"contains", "\"clipboard\""}, {"timeoutMs", 500}});
    std::map<std::string, std::map<std::int64_t, std::string>> transfers;
    for (const auto& message : sessionMessages(found.at("messages"))) {
      const auto* clipboard = message.get<SessionMessage::Clipboard>();
      if (!clipboard) continue;
      const ClipboardChunk& c = clipboard->chunk;
      transfers[c.id.toString()][c.index] = std::string(c.data.begin(), c.data.end());
      if (std::int64_t(transfers[c.id.toString()].size()) != c.count) continue;
      std::string text;
      for (const auto& [index, part] : transfers[c.id.toString()]) text += part;
      if (text == fromDesktop) pasted = text;
    }
    return !pasted.empty();
  }));

  // A remote terminal: an echo's marker comes back, then it closes.
  const Uuid terminal = Uuid::random();
  const auto terminalFrame = [&](terminal::FrameType type, std::string_view payload) {
    const auto frame = terminal::makeFrame(type, payload);
    return pageSends("control-v1", SessionMessage::Terminal{terminal, Bytes(frame.begin(), frame.end())});
  };
  // The frames the page got for the terminal so far; each output frame is
  // acknowledged, as the helper sends the next one only then.
  std::size_t acknowledged = 0;
  const auto terminalFrames = [&] {
    const Json found =
        browser.request({{"op", "messages"}, {"label", "control-v1"}, {"contains", "\"terminal\""}, {"timeoutMs", 500}});
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    std::size_t outputs = 0;
    for (const auto& message : sessionMessages(found.at("messages"))) {
      const auto* t = message.get<SessionMessage::Terminal>();
      if (!t || t->terminal != terminal || t->bytes.size() < terminal::frameHeaderSize) continue;
      frames.emplace_back(t->bytes[0], std::string(t->bytes.begin() + terminal::frameHeaderSize, t->bytes.end()));
      outputs += t->bytes[0] == terminal::frameByte(terminal::FrameType::output) ? 1 : 0;
    }
    for (; acknowledged < outputs; ++acknowledged) {
      browser.request(terminalFrame(terminal::FrameType::outputAcknowledged, ""));
    }
    return frames;
  };
  browser.request(terminalFrame(terminal::FrameType::open, ""));
  browser.request(terminalFrame(terminal::FrameType::resize, "100 30"));
  browser.request(terminalFrame(terminal::FrameType::input, "echo hx-$((6*7))-marker\n"));
  std::string output;
  EXPECT_TRUE(waitFor([&] {
    output.clear();
    for (const auto& [type, payload] : terminalFrames()) {
      if (type == terminal::frameByte(terminal::FrameType::output)) output += payload;
    }
    return output.find("hx-42-marker") != std::string::npos;
  })) << output;
  browser.request(terminalFrame(terminal::FrameType::close, ""));
  EXPECT_TRUE(waitFor([&] {
    const auto frames = terminalFrames();
    return !frames.empty() && frames.back().first == terminal::frameByte(terminal::FrameType::exit);
  }));

  // Revocation: the relay is told, the device's channel and connection go,
  // the session ends and the device cannot come back.
  world_->keepingAlive = false;
  host().send("revoke " + device().id());
  relay().waitFor({{"kind", "received"}, {"type", "revoke"}}, 0, test::kHostAnswerLimitMs);
  EXPECT_TRUE(eventually([&] { return hostLog().find("closed: Access removed") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return !device().request({{"op", "state"}, {"endpoint", "desktop"}}).value("open", true); }));
  EXPECT_TRUE(eventually([&] {
    return browser.request({{"op", "candidates"}, {"add", Json::array()}})["connectionState"] != "connected";
  }));
  host().waitForLine(std::regex("^status: Waiting for device$"));
  const Json again = device().request(
      {{"op", "connect"}, {"service", relay().origin()}, {"endpoint", "desktop"}, {"hostID", world_->hostID()}});
  EXPECT_FALSE(again.value("ready", false)) << again.dump();

  // SIGTERM ends the host with status 0 and its locks at logind.
  EXPECT_EQ(host().wait(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return halvixInhibitors().empty(); })) << ::testing::PrintToString(halvixInhibitors());
}

TEST_F(HalvixHostEndToEnd, AnExtendedAutomaticSessionSendsH265AndSigtermLeavesNoMonitorOrLock) {
  startHost();
  pairDevice();
  if (HasFatalFailure()) return;

  viewer_ = std::make_unique<test::RemotePeer>(test::weriftPeerCommand());
  viewerIsPage_ = false;
  Json video;
  startSession(deviceRequest(VideoCompression::automatic, DesktopPlacement::extend), *viewer_,
               [&](test::RemotePeer& viewer) {
                 video = viewer.request({{"op", "video"}});
                 return video.value("frames", 0) >= 30;
               });
  ASSERT_FALSE(HasFailure()) << video.dump();
  EXPECT_EQ(video["codec"], "video/H265");
  const auto shown = monitorNames();
  EXPECT_NE(std::find(shown.begin(), shown.end(), VirtualDisplayBridge::kDisplayName), shown.end())
      << ::testing::PrintToString(shown);

  // What werift received is a stream ffmpeg decodes, at the size the device
  // asked for.
  const fs::path stream = world_->home() / "received.h265";
  const Json saved = viewer_->request({{"op", "save"}, {"path", stream.string()}});
  ASSERT_GE(saved.value("frames", 0), 30);
  const auto run = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
      if (pclose(pipe) != 0) out += "(failed)";
    }
    return out;
  };
  EXPECT_EQ(run("ffprobe -v error -f hevc -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                stream.string() + "'"),
            "1920,1080\n");
  const std::string decoded =
      run("ffmpeg -v error -f hevc -i '" + stream.string() + "' -f framemd5 - 2>/dev/null | grep -vc '^#'");
  EXPECT_GE(std::atoi(decoded.c_str()), 30) << decoded;

  // SIGTERM in the middle of the session: status 0, the virtual display
  // gone, no lock left at logind.
  EXPECT_EQ(host().wait(SIGTERM), 0);
  const auto left = monitorNames();
  EXPECT_EQ(std::find(left.begin(), left.end(), VirtualDisplayBridge::kDisplayName), left.end())
      << ::testing::PrintToString(left);
  EXPECT_TRUE(eventually([&] { return halvixInhibitors().empty(); })) << ::testing::PrintToString(halvixInhibitors());
}

}  // namespace
}  // namespace hx
