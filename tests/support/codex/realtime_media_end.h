#pragma once

// The media end of a FakeRealtimeService that holds its offers: each offer
// Codex posts is answered by a real engine peer connection whose audio
// device plays a tone and keeps what it hears. Its answer carries its
// candidates, as a realtime service's answer does: on Codex's path the
// phone's trickled candidates never reach the service.

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/webrtc/peer_connection.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/tone_audio_device.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {

class RealtimeMediaEnd {
 public:
  // Sets `service` to hold its offers; plays a tone of `frequency` Hz.
  RealtimeMediaEnd(EventLoop& loop, FakeRealtimeService& service, double frequency);
  ~RealtimeMediaEnd();

  // Answers the offers waiting; call it from the test's waits. False when
  // none waited.
  bool answerHeld();
  ToneAudioDevice& device() { return *device_; }
  // The connections made so far, in order.
  std::size_t answered() const { return ends_.size(); }
  bool connected() const;

 private:
  EventLoop& loop_;
  FakeRealtimeService& service_;
  std::shared_ptr<ToneAudioDevice> device_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::vector<std::unique_ptr<EngineEnd>> ends_;
};

// The SDP with each candidate as an "a=candidate" line at the end of its
// media section.
std::string withCandidates(const std::string& sdp,
                           const std::vector<webrtc::IceCandidate>& candidates);

}  // namespace hx::test
