#include "tests/support/codex/realtime_media_end.h"

#include <sstream>

#include "platform/webrtc/gst_peer_connection_factory.h"

namespace hx::test {

RealtimeMediaEnd::RealtimeMediaEnd(EventLoop& loop, FakeRealtimeService& service, double frequency)
    : loop_(loop),
      service_(service),
      device_(ToneAudioDevice::create(frequency)),
      factory_(webrtc::makeGstPeerConnectionFactory(loop, {}, device_)) {
  service_.holdOffers();
}

RealtimeMediaEnd::~RealtimeMediaEnd() {
  for (const auto& end : ends_) end->pc().close();
}

bool RealtimeMediaEnd::answerHeld() {
  const Json held = service_.heldOffers();
  for (const Json& offer : held) {
    auto end = std::make_unique<EngineEnd>(loop_, *factory_);
    end->pc().addAudioTrack("realtime-voice", {"realtime"});
    end->setRemote({webrtc::SdpType::offer, offer.at("sdp").get<std::string>()});
    const webrtc::SessionDescription answer = end->createAnswer();
    end->setLocal(answer);
    // Host candidates come at once; any of them reaches a phone on this
    // computer, and the phone's own address is learnt from its checks.
    runUntil(loop_, [&] { return !end->candidates.empty(); });
    service_.answer(offer.at("id").get<std::string>(), withCandidates(answer.sdp, end->candidates));
    ends_.push_back(std::move(end));
  }
  return !held.empty();
}

bool RealtimeMediaEnd::connected() const { return !ends_.empty() && ends_.back()->connected(); }

std::string withCandidates(const std::string& sdp,
                           const std::vector<webrtc::IceCandidate>& candidates) {
  std::istringstream in(sdp);
  std::string out;
  std::string line;
  int section = -1;
  const auto close = [&](int index) {
    for (const webrtc::IceCandidate& c : candidates) {
      if (c.mlineIndex == index) out += "a=" + c.sdp + "\r\n";
    }
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (section >= 0) close(section);
      ++section;
    }
    if (!line.empty()) out += line + "\r\n";
  }
  if (section >= 0) close(section);
  return out;
}

}  // namespace hx::test
