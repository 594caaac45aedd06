#pragma once

// Candidates the other end trickles in, as every host peer connection that
// queues them takes them: kept to direct UDP paths by DesktopUDPPolicy, added
// at once when the connection has a remote description, queued until then.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/peer_connection.h"

namespace hx {

struct RemoteCandidateLimits {
  // How a candidate's text is held against `textBytes`.
  enum class Text { shorterThan, atMost };

  std::size_t textBytes = 0;
  Text text = Text::shorterThan;
  // Candidates kept while no remote description exists; later ones are
  // dropped.
  std::size_t pending = 0;

  bool admitsText(std::size_t size) const {
    return text == Text::shorterThan ? size < textBytes : size <= textBytes;
  }
};

// Adds one trickled candidate to `peer`, or queues it in `pending` before the
// remote description is set. A missing text, one over the limit or one the
// UDP policy refuses is ignored; an absent index means the first m-line.
void applyOrQueueRemoteCandidate(webrtc::PeerConnection& peer,
                                 std::vector<webrtc::IceCandidate>& pending,
                                 const RemoteCandidateLimits& limits,
                                 const std::optional<std::string>& text,
                                 const std::optional<std::string>& mid,
                                 std::optional<std::int32_t> index);

}  // namespace hx
