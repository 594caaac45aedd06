// HalvixHost end to end, as a user's session runs it: a private Xvfb as its
// display, logind's mock with the user's unlocked session, the Node relay as
// its official service, and on the far side a device as a device app is
// built: the Node relay device pairs by short code and carries the signalling
// over its sealed desktop channel, while headless Chromium (or werift, for
// H.265) holds the peer connection. The test plays the relay between the two.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "core/codec/json_codec.h"
#include "core/protocol/clipboard_assembler.h"
#include "core/protocol/session_message.h"
#include "core/protocol/signal_message.h"
#include "core/protocol/terminal_frame.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/display/randr_display_server.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/app/host_process.h"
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

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// A block of colour the screen shows, to be found in the decoded picture.
struct Block {
  test::XDrawingClient::Rect rect;
  std::uint32_t colour;
};
const std::vector<Block> kBlocks = {{{100, 100, 240, 180}, 0xE02020},
                                    {{900, 450, 240, 180}, 0x20C040},
                                    {{1560, 820, 240, 180}, 0x2040E0}};

bool closeColour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 40) return false;
  }
  return true;
}

// The device's end of the signalling: sealed SignalMessages on the desktop
// channel of the Node relay device.
class DeviceSignal {
 public:
  explicit DeviceSignal(test::RelayDevicePeer& device) : device_(device) {}

  void send(const SignalMessage& message) {
    const Json reply = device_.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", encodeJson(message)}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  }
  // The next message from the host, if one comes within `ms`.
  std::optional<SignalMessage> next(int ms) {
    const Json got = device_.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", ms}});
    if (!got.contains("text")) return std::nullopt;
    return decodeJson<SignalMessage>(got.at("text").get<std::string>());
  }
  // The next message of kind M, keeping the others for later; nothing after
  // `ms` of silence.
  template <class M>
  std::optional<M> nextOf(int ms = 20000) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (const auto* m = it->get<M>()) {
        M found = *m;
        kept_.erase(it);
        return found;
      }
    }
    while (auto message = next(ms)) {
      if (const auto* m = message->get<M>()) return *m;
      kept_.push_back(std::move(*message));
    }
    return std::nullopt;
  }
  std::deque<SignalMessage>& kept() { return kept_; }

 private:
  test::RelayDevicePeer& device_;
  std::deque<SignalMessage> kept_;
};

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available() || !test::xclipAvailable()) GTEST_SKIP() << "needs Xvfb and xclip";
    if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
    xvfb.emplace(test::XvfbDisplay::Options{.width = kScreenWidth, .height = kScreenHeight});
    logind.emplace();
    logind->addSession("c7", "seat0", ::getuid(), true);
    relay.emplace();

    auto env = test::hostEnvironment(home.path());
    env["DISPLAY"] = xvfb->name();
    env["XDG_SESSION_ID"] = "c7";
    env["DBUS_SYSTEM_BUS_ADDRESS"] = logind->address();
    env["SSL_CERT_FILE"] = relay->caFile().string();
    // The relay is this home's official service and its address.
    fs::create_directories(home / "share/org.halvix.app");
    std::ofstream(home / "share/org.halvix.app/user-defaults.json")
        << dumpJson(Json{{"HXServiceURL", relay->origin()}, {"gateway.address", relay->origin()}});
    host.emplace(env, std::vector<std::string>{"--headless"});
    host->waitForLine(std::regex("^status: Waiting for device$"));

    client.emplace(xvfb->name());
    client->paintBackground(0x303030);
    for (const Block& block : kBlocks) client->createWindow(block.rect, block.colour);
    loop.setWallNow(WallTime::now());
  }

  // Pairs the Node device by the code the console shows; the device then
  // holds a channel to the host's desktop endpoint.
  void pair() {
    host->send("pair");
    const std::regex pairingLine("^pairing: halvix://p/([0-9]{8})$");
    std::string line = host->waitForLine(pairingLine);
    device.emplace(*relay, loop, "Phone");
    Json paired;
    // The relay may file the code a moment after the host shows it, and a
    // newer invitation replaces the code.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (attempt > 0) line = host->latestLine(pairingLine, 100).value_or(line);
      std::smatch code;
      ASSERT_TRUE(std::regex_search(line, code, pairingLine));
      paired = device->request({{"op", "pair"}, {"service", relay->origin()}, {"code", code[1].str()}});
      if (paired.value("ok", false)) break;
    }
    ASSERT_TRUE(paired.value("ok", false)) << paired.dump();
    hostID = paired["host"]["id"];
    signal.emplace(*device);
  }

  // Starts a session and connects `viewer` with the host's offer; true once
  // `done` holds.
  bool startAndConnect(const SessionRequest& request, test::RemotePeer& viewer,
                       const std::function<bool()>& done) {
    signal->send(SignalMessage::Start{request});
    const auto started = signal->nextOf<SignalMessage::Started>();
    if (!started) return false;
    sessionID = started->sessionID;
    bool answered = false;
    for (int round = 0; round < 600; ++round) {
      Json local = Json::array();
      while (auto message = signal->next(answered ? 20 : 500)) {
        if (const auto* sdp = message->get<SignalMessage::Sdp>(); sdp && !answered) {
          offer = sdp->value;
          const Json answer = viewer.request({{"op", "answer"}, {"sdp", sdp->value}});
          signal->send(SignalMessage::Sdp{"answer", answer.at("sdp").get<std::string>()});
          answered = true;
        } else if (const auto* ice = message->get<SignalMessage::Ice>()) {
          Json candidate = {{"candidate", ice->sdp}, {"sdpMLineIndex", ice->index}};
          if (ice->mid) candidate["sdpMid"] = *ice->mid;
          local.push_back(candidate);
        } else {
          signal->kept().push_back(std::move(*message));
        }
      }
      if (!answered) continue;
      const Json reply = viewer.request({{"op", "candidates"}, {"add", local}});
      for (const Json& c : reply["candidates"]) {
        signal->send(SignalMessage::Ice{
            .sdp = c["candidate"],
            .mid = c.contains("sdpMid") ? std::optional(c["sdpMid"].get<std::string>()) : std::nullopt,
            .index = c.value("sdpMLineIndex", 0)});
      }
      if (done()) return true;
    }
    return false;
  }

  // The page sends a session message on `label`.
  void sendOn(test::RemotePeer& viewer, const std::string& label, const SessionMessage& message) {
    viewer.request({{"op", "sendText"}, {"label", label}, {"text", message.dataChannelText()}});
  }
  // Every session message the page got on `label` so far (read from the
  // page once each).
  const std::vector<SessionMessage>& received(test::RemotePeer& viewer, const std::string& label) {
    std::vector<SessionMessage>& seen = received_[label];
    const Json answer = viewer.request({{"op", "messages"}, {"label", label}, {"from", read_[label]}});
    for (const Json& text : answer.at("messages")) {
      ++read_[label];
      try {
        seen.push_back(SessionMessage::fromDataChannel(text.get<std::string>()));
      } catch (const std::exception&) {
      }
    }
    return seen;
  }
  // The statuses and errors the host sent on the control channel, for
  // failure messages.
  std::string controlTexts(test::RemotePeer& viewer) {
    std::string out;
    for (const auto& m : received(viewer, "control-v1")) {
      if (const auto* s = m.get<SessionMessage::Status>()) out += "[" + s->text + "]";
    }
    return out;
  }
  // Waits (in real time) until `done` holds. Meanwhile the device keeps its
  // session and signal channel alive as a device app does: heartbeats on
  // the control channel and pings on the signal channel.
  bool eventually(const std::function<bool()>& done, int ms = test::kHostPeerLimitMs) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (done()) return true;
      keepAlive();
      usleep(50'000);
    }
    return done();
  }
  void keepAlive() {
    const auto now = std::chrono::steady_clock::now();
    if (!viewer_ || now - lastKeepAlive_ < std::chrono::seconds(5)) return;
    lastKeepAlive_ = now;
    sendOn(*viewer_, "control-v1", SessionMessage::Heartbeat{});
    if (signal && !revoked_) signal->send(SignalMessage::Ping{});
  }
  InputPacket packet(InputEvent event) {
    return InputPacket{.sessionID = sessionID,
                       .sequence = ++sequence,
                       .event = std::move(event),
                       .surfaceID = std::nullopt,
                       .pointerSequence = std::nullopt,
                       .hostTime = std::nullopt};
  }

  static SessionRequest request(VideoCompression compression) {
    SessionRequest r;
    r.display = DisplayConfiguration{.logicalWidth = kScreenWidth, .logicalHeight = kScreenHeight};
    r.placement = DesktopPlacement::mirror;
    r.transportMode = DesktopTransportMode::direct;
    r.directMediaOnly = true;
    r.compression = compression;
    return r;
  }

  bool inhibitorLeft() {
    for (const auto& lock : logind->inhibitors()) {
      if (lock.find("|Halvix|") != std::string::npos) return true;
    }
    return false;
  }

  test::TempFolder home;
  std::optional<test::XvfbDisplay> xvfb;
  std::optional<test::StandInSystemBus> logind;
  std::optional<test::FakeRelay> relay;
  std::optional<test::HostProcess> host;
  std::optional<test::XDrawingClient> client;
  ManualEventLoop loop;
  std::optional<test::RelayDevicePeer> device;
  std::optional<DeviceSignal> signal;
  std::string hostID;
  Uuid sessionID;
  std::string offer;
  std::uint64_t sequence = 0;
  // The viewer whose channels carry heartbeats.
  test::RemotePeer* viewer_ = nullptr;
  bool revoked_ = false;
  std::chrono::steady_clock::time_point lastKeepAlive_;
  std::map<std::string, std::vector<SessionMessage>> received_;
  std::map<std::string, std::size_t> read_;
};

TEST_F(HostSessionTest, APairedPhoneSeesTheScreenDrivesItSharesTheClipboardAndATerminalUntilRevoked) {
  // --- Pairing ---
  pair();
  if (HasFatalFailure()) return;
  host->waitForLine(std::regex("^devices: Phone \\(" + device->id() + "\\)$"));
  const auto authenticated = signal->nextOf<SignalMessage::Authenticated>();
  ASSERT_TRUE(authenticated);

  // --- A mirrored session in compatible video ---
  test::RemotePeer viewer(test::browserPeerCommand());
  viewer_ = &viewer;
  Json video;
  const bool decoding = startAndConnect(request(VideoCompression::compatible), viewer, [&] {
    video = viewer.request({{"op", "video"}});
    return video.value("framesDecoded", 0) >= 10;
  });
  ASSERT_TRUE(decoding) << video.dump();
  EXPECT_NE(offer.find("H264"), std::string::npos);
  EXPECT_EQ(video["codec"], "video/H264");
  EXPECT_EQ(video["width"], kScreenWidth);
  EXPECT_EQ(video["height"], kScreenHeight);
  const int decodedBefore = video["framesDecoded"];
  ASSERT_TRUE(eventually([&] {
    return viewer.request({{"op", "video"}}).value("framesDecoded", 0) > decodedBefore;
  })) << "frames keep coming";

  // The blocks are where the screen has them.
  Json points = Json::array();
  for (const Block& b : kBlocks) points.push_back({b.rect.x + b.rect.width / 2, b.rect.y + b.rect.height / 2});
  points.push_back({20, 20});
  Json picture;
  const bool found = eventually([&] {
    picture = viewer.request({{"op", "pixels"}, {"points", points}});
    if (picture.value("width", 0) != kScreenWidth || picture["colours"].size() != kBlocks.size() + 1) return false;
    for (std::size_t i = 0; i < kBlocks.size(); ++i) {
      if (!closeColour(picture["colours"][i], kBlocks[i].colour)) return false;
    }
    return closeColour(picture["colours"][kBlocks.size()], 0x303030);
  });
  EXPECT_TRUE(found) << picture.dump();

  // --- Input from the page's channels ---
  auto pointer = cursor::X11CursorSource::open(xvfb->name());
  sendOn(viewer, "pointer-v1", SessionMessage::Input{packet(InputEvent::Move{NormalizedPoint{0.25, 0.75}})});
  EXPECT_TRUE(eventually([&] {
    const auto at = pointer->pointer();
    // The display's edges are its first and last pixels.
    return at && at->x == std::lround(0.25 * (kScreenWidth - 1)) && at->y == std::lround(0.75 * (kScreenHeight - 1));
  })) << pointer->pointer().value_or(cursor::PointerLocation{}).x << ","
      << pointer->pointer().value_or(cursor::PointerLocation{}).y << " " << controlTexts(viewer);
  test::XInputRecorder recorder(xvfb->name());
  for (const std::uint16_t hid : {0x0B, 0x0C}) {  // h, i
    for (const bool down : {true, false}) {
      sendOn(viewer, "control-v1", SessionMessage::Input{packet(InputEvent::Key{.hid = hid, .down = down})});
    }
  }
  sendOn(viewer, "control-v1", SessionMessage::Input{packet(InputEvent::Text{.text = " there!"})});
  std::vector<test::XInputRecorder::Event> events;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : recorder.collect()) events.push_back(e);
    return test::XInputRecorder::typed(events) == U"hi there!";
  })) << test::XInputRecorder::typed(events).size();

  // --- Clipboard both ways ---
  const std::string fromPhone = "from the phone \u00e9";
  for (const auto& chunk : ClipboardAssembler::split(fromPhone, 24576)) {
    sendOn(viewer, "control-v1", SessionMessage::Clipboard{chunk});
  }
  EXPECT_TRUE(eventually([&] {
    try {
      return test::xclipPaste(xvfb->name()) == fromPhone;
    } catch (const std::exception&) {
      return false;
    }
  }));
  const std::string fromHere(30000, 'h');
  test::XclipCopy copy(xvfb->name(), fromHere);
  usleep(300'000);  // xclip takes the selection in its own time
  sendOn(viewer, "control-v1", SessionMessage::RequestClipboard{});
  std::string pasted;
  EXPECT_TRUE(eventually([&] {
    pasted.clear();
    for (const auto& m : received(viewer, "control-v1")) {
      if (const auto* c = m.get<SessionMessage::Clipboard>()) pasted.append(c->chunk.data.begin(), c->chunk.data.end());
    }
    return pasted == fromHere;
  })) << pasted.size();

  // --- A remote terminal ---
  const Uuid terminal = Uuid::random();
  const auto terminalFrame = [&](terminal::FrameType type, std::string_view payload) {
    const auto frame = terminal::makeFrame(type, payload);
    sendOn(viewer, "control-v1", SessionMessage::Terminal{terminal, Bytes(frame.begin(), frame.end())});
  };
  // The shell's output ('D' payloads) and whether its end ('X') came.
  // Each output frame is acknowledged, as a viewer does, so more follows.
  bool terminalEnded = false;
  std::size_t outputFrames = 0;
  std::size_t acknowledged = 0;
  const auto terminalOutput = [&] {
    std::string out;
    terminalEnded = false;
    outputFrames = 0;
    for (const auto& m : received(viewer, "control-v1")) {
      const auto* t = m.get<SessionMessage::Terminal>();
      if (t == nullptr || t->terminal != terminal || t->bytes.size() < terminal::frameHeaderSize) continue;
      if (t->bytes[0] == terminal::frameByte(terminal::FrameType::exit)) terminalEnded = true;
      if (t->bytes[0] != terminal::frameByte(terminal::FrameType::output)) continue;
      ++outputFrames;
      out.append(t->bytes.begin() + terminal::frameHeaderSize, t->bytes.end());
    }
    for (; acknowledged < outputFrames; ++acknowledged) terminalFrame(terminal::FrameType::outputAcknowledged, "");
    return out;
  };
  terminalFrame(terminal::FrameType::open, "");
  terminalFrame(terminal::FrameType::resize, "80 24");
  terminalFrame(terminal::FrameType::input, "echo hx-marker-$((6*7))\r");
  EXPECT_TRUE(eventually([&] { return terminalOutput().find("hx-marker-42") != std::string::npos; }))
      << terminalOutput();
  terminalFrame(terminal::FrameType::close, "");
  EXPECT_TRUE(eventually([&] {
    terminalOutput();
    return terminalEnded;
  })) << "the shell ends";

  // --- Revocation ---
  const std::int64_t since = relay->lastSeq();
  revoked_ = true;
  host->send("revoke " + device->id());
  relay->waitFor(Json{{"kind", "received"}, {"type", "revoke"}}, since, test::kHostPeerLimitMs);
  EXPECT_TRUE(eventually([&] {
    return !device->request({{"op", "state"}, {"endpoint", "desktop"}})["closedWith"].is_null();
  })) << "the device's channel closes";
  EXPECT_TRUE(eventually([&] {
    return viewer.request({{"op", "candidates"}, {"add", Json::array()}})["connectionState"] != "connected";
  }));
  host->waitForLine(std::regex("^status: Waiting for device$"));
  const Json again = device->request({{"op", "connect"}, {"service", relay->origin()}, {"endpoint", "desktop"},
                                      {"hostID", hostID}});
  EXPECT_TRUE(again.contains("error")) << again.dump();

  // --- The end ---
  EXPECT_EQ(host->wait(SIGTERM), 0);
  auto displays = display::RandrDisplayServer::open(xvfb->name());
  for (const auto& shown : displays->displays()) EXPECT_NE(shown.name, "Halvix Remote Desktop");
  EXPECT_TRUE(eventually([&] { return !inhibitorLeft(); }, 10'000)) << "no inhibitor is left";
}

TEST_F(HostSessionTest, AutomaticVideoReachesWeriftAsH265ThatFfmpegDecodesAtTheSentSize) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  pair();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(signal->nextOf<SignalMessage::Authenticated>());
  test::RemotePeer viewer(test::weriftPeerCommand());
  Json video;
  const bool received = startAndConnect(request(VideoCompression::automatic), viewer, [&] {
    video = viewer.request({{"op", "video"}});
    return video.value("frames", 0) >= 10;
  });
  ASSERT_TRUE(received) << video.dump();
  const fs::path stream = home / "received.h265";
  viewer.request({{"op", "save"}, {"path", stream.string()}});
  const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                            "-of csv=p=0 '" + stream.string() + "' > '" + (home / "probe.txt").string() + "'";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  std::ifstream text(home / "probe.txt");
  std::string line;
  std::getline(text, line);
  EXPECT_EQ(line, "hevc," + std::to_string(kScreenWidth) + "," + std::to_string(kScreenHeight));
  EXPECT_EQ(host->wait(SIGTERM), 0);
}

}  // namespace
}  // namespace hx
