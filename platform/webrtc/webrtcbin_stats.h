#pragma once

// webrtcbin's statistics report in the W3C form the rest of Halvix reads.
//
// webrtcbin names members in dashes ("bytes-sent") and leaves out much of what
// the W3C report has. This renames every member to its W3C camel-case name
// and fills in, from what the engine counts itself and from RTCP:
//  - outbound-rtp: framesEncoded, framesSent, frameWidth, frameHeight and
//    totalEncodeTime (from the frames the encoder handed over), remoteId
//    (the remote-inbound-rtp entry that names it);
//  - remote-inbound-rtp: jitter (seconds, from the receiver report);
//  - inbound-rtp: framesReceived and framesDecoded (whole frames delivered);
//  - codec of a received stream: mimeType, payloadType, clockRate;
//  - candidate-pair: state and nominated (the transport's selected pair is
//    "succeeded" while ICE is connected), currentRoundTripTime (the newest
//    RTCP round trip measured on its transport), bytesSent and bytesReceived;
//  - transport: bytesSent and bytesReceived — media payload and data-channel
//    message bytes, not the bytes on the wire, which webrtcbin does not count;
//  - data-channel entries and the peer connection's channel counts.
// It also mends the candidates' types, which webrtcbin 1.22 swaps, and the
// sdpFmtpLine, which it prefixes with the payload type.
//
// Not derivable, so absent: availableOutgoingBitrate (no bandwidth
// estimator), totalPacketSendDelay, targetBitrate, qualityLimitationReason,
// jitterBuffer* and the decoded size of received video.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/media/desktop_rtc_statistic.h"
#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx::webrtc {

// What the engine counts itself, taken when the report is read.
struct EngineCounters {
  struct Sender {
    std::uint32_t ssrc = 0;
    std::uint64_t frames = 0;
    int width = 0;
    int height = 0;
    double encodeSeconds = 0;
  };
  struct Receiver {
    std::uint32_t ssrc = 0;
    // webrtcbin's pad name ("src_0"): its codec entry is "codec-stats-<pad>".
    std::string padName;
    std::string codecName;
    int payloadType = 0;
    std::uint64_t frames = 0;
  };
  struct Channel {
    std::string label;
    std::string protocol;
    std::optional<int> id;
    DataChannelState state = DataChannelState::connecting;
    bool wasOpened = false;
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t messagesReceived = 0;
    std::uint64_t bytesReceived = 0;
  };

  std::vector<Sender> senders;
  std::vector<Receiver> receivers;
  std::vector<Channel> channels;
  IceConnectionState iceState = IceConnectionState::new_;
};

// "bytes-sent" -> "bytesSent".
std::string w3cMemberName(std::string_view webrtcbinName);

// `raw`: webrtcbin's entries as read, each with its own id and type and its
// members under webrtcbin's names (nested structures as JSON objects).
std::vector<DesktopRTCStatistic> w3cStatistics(const std::vector<DesktopRTCStatistic>& raw,
                                               const EngineCounters& counters);

}  // namespace hx::webrtc
