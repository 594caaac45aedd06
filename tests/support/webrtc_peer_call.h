#pragma once

// One engine peer connection in a call with a real far end: another engine
// connection in the same process, or a JSON-line peer process (headless
// Chromium, werift) that the test signals to directly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/webrtc/peer_connection.h"
#include "tests/support/json_line_peer.h"

namespace hx::test {

// A JSON-line peer whose {"error": ...} answers fail the request.
class RemotePeer {
 public:
  explicit RemotePeer(std::vector<std::string> argv);
  Json request(const Json& message);

 private:
  JsonLinePeer peer_;
};

// node webrtc_browser_peer.mjs <chromium>, or werift_peer.mjs.
std::vector<std::string> browserPeerCommand();
std::vector<std::string> weriftPeerCommand();

// Runs the loop until `done` holds; false after `seconds` of real time.
bool runUntil(EventLoop& loop, const std::function<bool()>& done, double seconds = 20);

class EngineEnd {
 public:
  EngineEnd(EventLoop& loop, webrtc::PeerConnectionFactory& factory,
            webrtc::Configuration configuration = defaultConfiguration());
  ~EngineEnd();

  static webrtc::Configuration defaultConfiguration();

  webrtc::PeerConnection& pc() { return *pc_; }
  EventLoop& loop() { return loop_; }

  // What the callbacks saw.
  std::vector<webrtc::IceCandidate> candidates;  // not yet handed to the far end
  std::vector<webrtc::PeerConnectionState> states;
  std::vector<std::shared_ptr<webrtc::DataChannel>> openedByPeer;
  std::vector<std::shared_ptr<webrtc::RemoteVideoTrack>> tracks;
  bool connected() const {
    return pc_->connectionState() == webrtc::PeerConnectionState::connected;
  }

  // Waiting forms of the engine's operations; they fail the test on error.
  webrtc::SessionDescription createOffer(bool iceRestart = false);
  webrtc::SessionDescription createAnswer();
  void setLocal(const webrtc::SessionDescription& description);
  void setRemote(const webrtc::SessionDescription& description);
  std::vector<DesktopRTCStatistic> stats();

  // This end offers to `remote`, takes its answer and trickles candidates
  // both ways until both ends are connected.
  void callRemote(RemotePeer& remote, bool iceRestart = false);
  // `remote` offers (its "offer" request with `offerRequest`), this end answers.
  void answerRemote(RemotePeer& remote, const Json& offerRequest);
  // Offer and answer between two engine connections of this process.
  static void call(EngineEnd& offerer, EngineEnd& answerer, bool iceRestart = false);

 private:
  void trickleWith(RemotePeer& remote);

  EventLoop& loop_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  EngineEnd* linked_ = nullptr;
  // The linked end's candidates that came before this end's remote
  // description; added once it is set.
  std::vector<webrtc::IceCandidate> early_;
};

// The W3C statistics entry of `type` (the first one matching `member` ==
// `value` when given), or none.
std::optional<DesktopRTCStatistic> statOfType(const std::vector<DesktopRTCStatistic>& report,
                                              const std::string& type);
std::optional<Json> jsonStatOfType(const Json& report, const std::string& type,
                                   const std::string& kind = "");

}  // namespace hx::test
