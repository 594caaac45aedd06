#include "tests/support/host/host_video_viewer.h"

#include <atomic>

#include "core/base/bytes.h"

namespace hx::test {

HostVideoViewer::HostVideoViewer(HostUserSession& world, EventLoop& loop,
                                 webrtc::PeerConnectionFactory& factory)
    : world_(world), loop_(loop), factory_(factory) {}

bool HostVideoViewer::open(VideoCompression compression, Sink sink) {
  world_.pairDevice(&loop_);
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  request.placement = DesktopPlacement::mirror;
  request.compression = compression;
  const auto offer = world_.startSession(request);
  sessionID_ = offer.sessionID;
  engine_ = std::make_unique<EngineEnd>(loop_, factory_);
  engine_->setRemote({webrtc::SdpType::offer, offer.sdp});
  const auto answer = engine_->createAnswer();
  engine_->setLocal(answer);
  world_.sendAnswer(answer.sdp);
  // The control channel carries the device's heartbeat once it is open.
  world_.heartbeat = [this] { send(SessionMessage::Heartbeat{}); };
  const bool flowing = run(
      [&] {
        for (const auto& ice : world_.hostCandidates()) {
          engine_->pc().addIceCandidate({ice.sdp, ice.mid, ice.index}, nullptr);
        }
        for (const auto& c : engine_->candidates)
          world_.sendCandidate({c.sdp, c.mid, c.mlineIndex});
        engine_->candidates.clear();
        return engine_->connected() && !engine_->tracks.empty() && control() != nullptr;
      },
      kHostAnswerLimitMs / 1000.0);
  if (!flowing) return false;
  auto received = std::make_shared<std::atomic<bool>>(false);
  engine_->tracks.front()->setSink(
      [sink = std::move(sink), received](const webrtc::ReceivedVideoFrame& frame) {
        if (frame.keyFrame) received->store(true);
        if (received->load()) sink(frame);
      });
  // The key frame that opened the track went by before the sink was set;
  // the device asks for another, and says it decodes.
  send(SessionMessage::RequestVideoRefresh{});
  run([&] { return received->load(); }, 10);
  send(SessionMessage::DecodedFrame{});
  return received->load();
}

bool HostVideoViewer::run(const std::function<bool()>& done, double seconds) {
  return loop_.runUntil(
      [&] {
        world_.keepAlive();
        return done();
      },
      Seconds(seconds));
}

std::shared_ptr<webrtc::DataChannel> HostVideoViewer::control() {
  if (!engine_) return nullptr;
  for (const auto& channel : engine_->openedByPeer) {
    if (channel->label() == "control-v1" && channel->state() == webrtc::DataChannelState::open)
      return channel;
  }
  return nullptr;
}

void HostVideoViewer::send(const SessionMessage& message) {
  if (const auto channel = control()) channel->send(bytesOf(message.dataChannelText()));
}

}  // namespace hx::test
