#include "common/webrtc/remote_candidates.h"

#include "core/media/desktop_udp_policy.h"

namespace hx {

void applyOrQueueRemoteCandidate(webrtc::PeerConnection& peer,
                                 std::vector<webrtc::IceCandidate>& pending,
                                 const RemoteCandidateLimits& limits,
                                 const std::optional<std::string>& text,
                                 const std::optional<std::string>& mid,
                                 std::optional<std::int32_t> index) {
  if (!text || !limits.admitsText(text->size()) || !DesktopUDPPolicy::allowsCandidate(*text)) {
    return;
  }
  webrtc::IceCandidate candidate{.sdp = DesktopUDPPolicy::prioritizingTailscaleCandidate(*text),
                                 .mid = mid,
                                 .mlineIndex = index.value_or(0)};
  if (peer.remoteDescription()) {
    peer.addIceCandidate(candidate, [](std::optional<std::string>) {});
  } else if (pending.size() < limits.pending) {
    pending.push_back(std::move(candidate));
  }
}

}  // namespace hx
