#pragma once

// The WebRTC engine over GStreamer's webrtcbin.
//
// What it does with a Configuration:
//  - bundle policy, ICE transport policy and the TCP candidate policy are
//    applied (TCP candidates are never gathered when disabled);
//  - of the ICE servers, the first "stun:" URL is used: the ICE agent takes
//    one STUN server. TURN entries are not used;
//  - candidates are gathered once, on every interface (IPv6 included, no
//    limit on networks, no pool); continual gathering, the candidate network
//    policy, the IPv6 settings and the pool size have no effect;
//  - UPnP port mapping is off.
// Messages up to 64 KiB pass on data channels; H.265 and H.264 access units
// are packetized per RFC 7798 and RFC 6184.
//
// Audio is Opus, 48 kHz, mono to and from the device: an audio track sends
// what the factory's AudioDevice records (appsrc ! audioconvert ! opusenc !
// rtpopuspay), and received Opus is decoded for the device to play
// (rtpopusdepay ! opusdec ! audioconvert ! audioresample ! appsink). The
// engine offers Opus as payload type 111 and answers with the offer's. A
// factory without a device sends no audio and drops what it receives; no
// sound card or sound server is ever opened.
// Statistics come from webrtcbin's report renamed to the W3C names; what
// webrtcbin does not report is derived where it can be (webrtcbin_stats.h).

#include <memory>

#include "platform/runtime/event_loop.h"
#include "platform/webrtc/audio_device.h"
#include "platform/webrtc/peer_connection.h"

namespace hx::webrtc {

// A factory whose peer connections post their callbacks to `loop`. The loop
// must outlive every connection made. With `audioDevice` the factory
// initializes it with its audio thread, starts recording while an audio
// track exists and playout while audio is received, and terminates it when
// the factory and its connections are gone.
std::shared_ptr<PeerConnectionFactory> makeGstPeerConnectionFactory(
    EventLoop& loop, const FactoryOptions& options = {},
    std::shared_ptr<AudioDevice> audioDevice = nullptr);

}  // namespace hx::webrtc
