#pragma once

// The device's media end in a whole-host session (host_user_session.h): an
// engine connection of this process answers the host's offer for a mirror
// session of the 1920 x 1080 screen, the signals and the session are kept
// alive while it waits, and every access unit of the host's video track goes
// to the caller's sink, on the engine's thread.

#include <functional>
#include <memory>

#include "core/protocol/session_message.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/peer_connection.h"
#include "platform/webrtc/video_track.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {

class HostVideoViewer {
 public:
  using Sink = std::function<void(const webrtc::ReceivedVideoFrame&)>;

  // `world`'s host runs; the engine connection runs on `loop`, made by
  // `factory`. All three outlive the viewer.
  HostVideoViewer(HostUserSession& world, EventLoop& loop, webrtc::PeerConnectionFactory& factory);

  // Pairs the device and asks for a mirror session with `compression`, then
  // carries the signals until the engine holds the host's video track and
  // its control channel is open. From there the track feeds `sink`,
  // starting at a key frame the device asks for, and the device says it
  // decodes. False when no video came.
  bool open(VideoCompression compression, Sink sink);

  // Runs the engine's loop until `done` holds or `seconds` pass, keeping the
  // device's signal channel and session alive.
  bool run(const std::function<bool()>& done, double seconds);

  // Sends on the session's control channel, once it is open.
  void send(const SessionMessage& message);
  // The session open() started.
  const Uuid& sessionID() const { return sessionID_; }

 private:
  std::shared_ptr<webrtc::DataChannel> control();

  HostUserSession& world_;
  EventLoop& loop_;
  webrtc::PeerConnectionFactory& factory_;
  std::unique_ptr<EngineEnd> engine_;
  Uuid sessionID_;
};

}  // namespace hx::test
