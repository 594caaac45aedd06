#pragma once

// HalvixHost started as a person's session would start it, for the
// whole-host tests and benchmarks: private XDG folders, a private Xvfb
// (one 1920 x 1080 output on a screen that can grow right of it, for an
// extended session's virtual display), logind's mock with an unlocked
// session named by XDG_SESSION_ID, the Node relay as the official service
// and the configured address, and the console on pipes. The device is the
// relay device in Node: it pairs by the short code the console shows and
// carries signal messages over its sealed "desktop" channel; the caller
// brings the media end and carries the offer, answer and candidates.
//
// Failures throw std::runtime_error with what was expected.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/signal_message.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wayland/mutter_session.h"
#include "tests/support/xvfb_display.h"

namespace hx::test {

// Polls `done` every 50 ms for up to `limitMs`.
bool eventually(const std::function<bool()>& done, int limitMs = kHostAnswerLimitMs);

// The device: the relay device with its sealed desktop channel, and the
// signal messages it received so far. Its requests run `loop` while they
// wait (an engine of the caller keeps working), or a loop of its own.
class HostDevice {
 public:
  explicit HostDevice(FakeRelay& relay, EventLoop* loop = nullptr);

  const std::string& id() const { return peer_.id(); }
  Json request(const Json& r) { return peer_.request(r); }

  void send(const SignalMessage& message);

  // The next signal message, or none within `ms`.
  std::optional<SignalMessage> receive(int ms);

  // Receives until a message of case C comes; the others stay in `received`.
  template <typename C>
  std::optional<C> receiveUntil(int ms = kHostAnswerLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto message = receive(1000);
      if (message && message->is<C>()) return *message->get<C>();
    }
    return std::nullopt;
  }

  std::vector<SignalMessage> received;

 private:
  std::unique_ptr<ManualEventLoop> ownLoop_;
  RelayDevicePeer peer_;
};

class HostUserSession {
 public:
  // The session's login name at logind's mock.
  static constexpr const char* kLoginSession = "c1";

  // The person's desktop: X11 on Xvfb, or GNOME on Wayland (a headless
  // mutter session of one 1920 x 1080 monitor, with its session bus).
  enum class Desktop { x11, gnomeWayland };

  // A relay the test runs itself (HalvixRelay in a network namespace, say)
  // in place of the Node relay: its address and the authority its
  // certificate comes from. relay() and pairDevice() need the Node relay.
  struct Service {
    std::string origin;
    std::filesystem::path caFile;
  };

  // What the session lacks, for the tests of a computer set up otherwise.
  struct Options {
    // Without it logind's mock knows no session of the user, as in a
    // container or a desktop without a systemd seat.
    bool loginSession = true;
    // Without it the X display has no MIT-SCREEN-SAVER.
    bool displayScreenSaver = true;
    // The test's own relay in place of the Node relay.
    std::optional<Service> service;
  };

  // The desktop, logind's mock, the relay and the host's settings; the host
  // (the build's HalvixHost, or `program`) is not started yet.
  explicit HostUserSession(std::filesystem::path program = {}, Desktop desktop = Desktop::x11);
  HostUserSession(std::filesystem::path program, Desktop desktop, Options options);
  explicit HostUserSession(Service service);
  ~HostUserSession();
  HostUserSession(const HostUserSession&) = delete;
  HostUserSession& operator=(const HostUserSession&) = delete;

  // Empty when this machine can run the host this way, else what it lacks.
  static std::string missing(Desktop desktop = Desktop::x11);

  // What the host's environment holds: exactly a session's variables, no
  // session bus on X11 (the Wayland desktop's own on Wayland), the
  // sanitizers' options of this process, and `additions`.
  std::map<std::string, std::string> environment();
  // What a test's host needs besides, such as the PATH and home of a tool it
  // runs (a Codex home, say); set before the host's next start.
  std::map<std::string, std::string> additions;

  // Starts HalvixHost --headless and waits until it waits for a device.
  void startHost();

  // Ends HalvixHost with SIGTERM (it must end with status 0) and starts it
  // again on the same folders and settings, so it keeps its identity,
  // pairings and stores. A paired device, whose channel ended with the old
  // process, greets the new one (expecting the host's key from its pairing)
  // and gets its greeting again before this returns.
  void restartHost();

  // `pair` on the console; the device pairs with the code it shows, as a
  // person typing it would, the console lists it and it gets the host's
  // greeting. From then on the device keeps its signal channel alive.
  // `loop` as for HostDevice.
  void pairDevice(EventLoop* loop = nullptr);

  // Asks for a session: the host's `started` and its offer.
  struct Offer {
    Uuid sessionID;
    std::string sdp;
  };
  Offer startSession(const SessionRequest& request);
  void sendAnswer(const std::string& sdp);
  // The host's candidates that came since the last call.
  std::vector<SignalMessage::Ice> hostCandidates();
  void sendCandidate(const SignalMessage::Ice& candidate);

  // Polls `done` like eventually(), while the device keeps its channel and
  // its session alive as a device app does: a ping over the signal channel
  // and `heartbeat` (the session's control channel) every 5 s.
  bool waitFor(const std::function<bool()>& done, int limitMs = kHostAnswerLimitMs);
  void keepAlive();
  // Sends a heartbeat on the session's control channel, once it runs.
  std::function<void()> heartbeat;
  bool keepingAlive = false;

  std::filesystem::path errorLog() const;
  std::string hostLog() const;

  XvfbDisplay& xvfb() { return *xvfb_; }
  MutterSession& wayland() { return *wayland_; }
  StandInSystemBus& logind() { return *logind_; }
  FakeRelay& relay() { return *relay_; }
  // The official service and configured address: the Node relay's, or the
  // one given.
  const std::string& serviceOrigin() const { return service_.origin; }
  const std::filesystem::path& serviceCA() const { return service_.caFile; }
  HostProcess& host() { return *host_; }
  HostDevice& device() { return *device_; }
  const std::string& hostID() const { return hostID_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  HostUserSession(std::filesystem::path program, Desktop desktop, std::optional<Service> service);

  std::filesystem::path program_;
  Service service_;
  TempFolder home_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<MutterSession> wayland_;
  std::unique_ptr<StandInSystemBus> logind_;
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<HostDevice> device_;
  std::string hostID_;
  std::string hostKey_;
  std::size_t candidatesSeen_ = 0;
  std::chrono::steady_clock::time_point lastKeptAlive_;
};

}  // namespace hx::test
