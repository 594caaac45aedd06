#include "tests/support/host/host_user_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/session_message.h"
#include "platform/display/randr_display_server.h"

namespace hx::test {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

HostDevice::HostDevice(FakeRelay& relay, EventLoop* loop)
    : ownLoop_(loop == nullptr ? std::make_unique<ManualEventLoop>() : nullptr),
      peer_(relay, loop != nullptr ? *loop : *ownLoop_, "Phone") {
  if (ownLoop_) ownLoop_->setWallNow(WallTime::now());
}

void HostDevice::send(const SignalMessage& message) {
  const Json sent =
      peer_.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", encodeJson(message)}});
  if (!sent.value("ok", false))
    throw std::runtime_error("the device could not send: " + sent.dump());
}

std::optional<SignalMessage> HostDevice::receive(int ms) {
  const Json got = peer_.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", ms}});
  if (!got.contains("text")) return std::nullopt;
  SignalMessage message = decodeJson<SignalMessage>(got.at("text").get<std::string>());
  received.push_back(message);
  return message;
}

HostUserSession::HostUserSession(fs::path program, Desktop desktop)
    : HostUserSession(std::move(program), desktop, Options{}) {}

HostUserSession::HostUserSession(Service service)
    : HostUserSession(fs::path(), Desktop::x11, Options{.service = std::move(service)}) {}

HostUserSession::HostUserSession(fs::path program, Desktop desktop, Options options)
    : program_(std::move(program)) {
  if (desktop == Desktop::gnomeWayland) {
    wayland_ = std::make_unique<MutterSession>(MutterSession::Options{.width = 1920, .height = 1080});
  } else {
    // A screen that can grow right of its one 1920 x 1080 output, for an
    // extended session's virtual display.
    xvfb_ = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{
        .width = 6144, .height = 3072, .screenSaver = options.displayScreenSaver});
    auto server = display::RandrDisplayServer::open(xvfb_->name());
    const auto layout = server->layout();
    const std::uint32_t mode = server->createMode(display::DisplayMode::withRefresh(1920, 1080, 60));
    server->addOutputMode(layout.outputs[0].id, mode);
    server->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
    server->setScreenSize(1920, 1080);
  }

  logind_ = std::make_unique<StandInSystemBus>();
  if (options.loginSession) logind_->addUnlockedSession(kLoginSession, ::getuid());
  if (options.service) {
    service_ = std::move(*options.service);
  } else {
    relay_ = std::make_unique<FakeRelay>();
    service_ = {relay_->origin(), relay_->caFile()};
  }

  // The relay is the official service and the host's configured address.
  fs::create_directories(home_ / "share/org.halvix.app");
  std::ofstream(home_ / "share/org.halvix.app/user-defaults.json")
      << Json{{"HXServiceURL", service_.origin}, {"gateway.address", service_.origin}}.dump();
}

HostUserSession::~HostUserSession() = default;

std::string HostUserSession::missing(Desktop desktop) {
  if (desktop == Desktop::gnomeWayland && !MutterSession::available()) return MutterSession::unavailableReason;
  if (desktop == Desktop::x11 && !XvfbDisplay::available()) return "Xvfb is not installed";
  if (!StandInSystemBus::available()) return StandInSystemBus::missingReason;
  return "";
}

std::map<std::string, std::string> HostUserSession::environment() {
  std::map<std::string, std::string> env = privateUserEnvironment(home_.path());
  env["XDG_SESSION_ID"] = kLoginSession;
  if (xvfb_) env["DISPLAY"] = xvfb_->name();
  if (wayland_) {
    for (const auto& [name, value] : wayland_->environment()) env[name] = value;
  }
  env["SSL_CERT_FILE"] = service_.caFile.string();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = logind_->address();
  for (const auto& [name, value] : additions) env[name] = value;
  return env;
}

void HostUserSession::startHost() {
  fs::create_directories(home_.path());
  host_ = std::make_unique<HostProcess>(environment(), std::vector<std::string>{"--headless"},
                                        errorLog(), program_);
  host_->waitForLine(std::regex("^status: Waiting for device$"));
}

void HostUserSession::restartHost() {
  keepingAlive = false;
  if (const int status = host_->wait(SIGTERM); status != 0) {
    throw std::runtime_error("HalvixHost ended with status " + std::to_string(status) +
                             " on SIGTERM");
  }
  startHost();
  if (!device_) return;
  // The host may reach the relay a moment after it says it waits: the
  // device greets it again until it answers.
  Json greeted = Json::object();
  for (int attempt = 0; attempt < 10 && !greeted.value("ok", false); ++attempt) {
    greeted = device_->request({{"op", "hello"},
                                {"endpoint", "desktop"},
                                {"to", hostID_},
                                {"toEndpoint", "desktop"},
                                {"expectedKey", hostKey_},
                                {"timeoutMs", 5000}});
  }
  if (!greeted.value("ok", false))
    throw std::runtime_error("the restarted host did not answer: " + greeted.dump());
  if (!device_->receiveUntil<SignalMessage::Authenticated>()) {
    throw std::runtime_error("the restarted host did not greet its paired device");
  }
  keepingAlive = true;
}

void HostUserSession::pairDevice(EventLoop* loop) {
  host_->send("pair");
  const std::regex pairingLine("^pairing: halvix://p/([0-9]{8})$");
  std::string line = host_->waitForLine(pairingLine);
  device_ = std::make_unique<HostDevice>(*relay_, loop);
  Json paired = Json::object();
  for (int attempt = 0; attempt < 50 && !paired.value("ok", false); ++attempt) {
    // A newer invitation (the device list came in meanwhile) replaces the
    // code shown first.
    if (attempt > 0) line = host_->latestLine(pairingLine, 100).value_or(line);
    std::smatch code;
    if (!std::regex_search(line, code, pairingLine))
      throw std::runtime_error("no pairing code in: " + line);
    paired =
        device_->request({{"op", "pair"}, {"service", relay_->origin()}, {"code", code[1].str()}});
  }
  if (!paired.value("ok", false))
    throw std::runtime_error("the device could not pair: " + paired.dump());
  hostID_ = paired["host"]["id"].get<std::string>();
  hostKey_ = paired["host"]["publicKey"].get<std::string>();
  host_->waitForLine(std::regex("^devices: Phone \\(" + device_->id() + "\\)$"));
  if (!device_->receiveUntil<SignalMessage::Authenticated>()) {
    throw std::runtime_error("the paired device got no greeting");
  }
  keepingAlive = true;
}

HostUserSession::Offer HostUserSession::startSession(const SessionRequest& request) {
  device_->send(SignalMessage::Start{request});
  const auto started = device_->receiveUntil<SignalMessage::Started>();
  if (!started) throw std::runtime_error("the host did not start the session");
  const auto offer = device_->receiveUntil<SignalMessage::Sdp>();
  if (!offer || offer->type != "offer") throw std::runtime_error("the host sent no offer");
  return {started->sessionID, offer->value};
}

void HostUserSession::sendAnswer(const std::string& sdp) {
  device_->send(SignalMessage::Sdp{"answer", sdp});
}

std::vector<SignalMessage::Ice> HostUserSession::hostCandidates() {
  while (device_->receive(20)) {
  }
  std::vector<SignalMessage::Ice> found;
  for (; candidatesSeen_ < device_->received.size(); ++candidatesSeen_) {
    if (const auto* ice = device_->received[candidatesSeen_].get<SignalMessage::Ice>())
      found.push_back(*ice);
  }
  return found;
}

void HostUserSession::sendCandidate(const SignalMessage::Ice& candidate) {
  device_->send(candidate);
}

bool HostUserSession::waitFor(const std::function<bool()>& done, int limitMs) {
  return eventually(
      [&] {
        keepAlive();
        return done();
      },
      limitMs);
}

void HostUserSession::keepAlive() {
  const auto now = std::chrono::steady_clock::now();
  if (!keepingAlive || now - lastKeptAlive_ < std::chrono::seconds(5)) return;
  lastKeptAlive_ = now;
  device_->request({{"op", "seal"},
                    {"endpoint", "desktop"},
                    {"text", encodeJson(SignalMessage(SignalMessage::Ping{}))}});
  if (heartbeat) heartbeat();
}

fs::path HostUserSession::errorLog() const { return home_ / "host-stderr.txt"; }

std::string HostUserSession::hostLog() const {
  std::ifstream in(errorLog());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace hx::test
