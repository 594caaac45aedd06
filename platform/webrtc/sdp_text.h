#pragma once

// Small readings and rewrites of session-description text that the
// GStreamer engine needs and webrtcbin does not offer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/webrtc_types.h"

namespace hx::webrtc::sdp {

// The description with every a=ice-ufrag and a=ice-pwd value replaced: how
// an ICE restart's new credentials reach the offer or answer.
std::string replacingIceCredentials(std::string_view sdp, std::string_view ufrag,
                                    std::string_view pwd);

// The first a=ice-ufrag value (session or media level).
std::optional<std::string> iceUfrag(std::string_view sdp);

// The a=mid of the media section at `mlineIndex`.
std::optional<std::string> mediaMid(std::string_view sdp, int mlineIndex);

// The payload types of the media section at `mlineIndex`, in the order the
// m= line lists them (the answerer's preference in an answer).
std::vector<int> mediaPayloadTypes(std::string_view sdp, int mlineIndex);

// The audio media sections, by index, in the order they appear.
std::vector<int> audioMediaIndexes(std::string_view sdp);

// The payload type the media section at `mlineIndex` gives Opus
// (a=rtpmap:<type> opus/48000/2, the name in any case); the first such one
// the m= line lists.
std::optional<int> opusPayloadType(std::string_view sdp, int mlineIndex);

// The description with the track id `from` of every msid (a=msid and
// a=ssrc ... msid:) replaced by `to`.
std::string renamingTrack(std::string_view sdp, std::string_view from, std::string_view to);

// The first plain STUN server of the list as webrtcbin names one
// ("stun://host:port"); none when the list has no "stun:" URL.
std::optional<std::string> stunServerUrl(const std::vector<IceServer>& servers);

}  // namespace hx::webrtc::sdp
