#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/input_packet.h"
#include "core/protocol/session_message.h"
#include "platform/runtime/event_loop.h"

namespace hx {

// The viewer's input on its way into one desktop session: each event becomes
// an input packet of the session, aimed at the surface the host captures,
// numbered in one increasing series. Pointer moves go on the pointer channel;
// while it is busy only the newest move waits (merged by the packets' own
// coalescing rule) and is tried again shortly. Everything else goes on the
// control channel; a button or scroll carries the number of the latest move
// it follows, and a move still waiting is dropped then, as the button's or
// scroll's own point supersedes it.
//
// Lives on the session's loop.
class DesktopInputSender {
 public:
  static constexpr Seconds kMoveRetry{0.004};

  struct Channels {
    // `pointer` picks the pointer channel.
    std::function<void(const SessionMessage&, bool pointer)> send;
    // Whether a move sent now would not be taken at once.
    std::function<bool()> pointerBusy;
    // Drops every input packet still queued, then sends this one.
    std::function<void(const InputPacket&)> reset;
  };

  DesktopInputSender(EventLoop& loop, Uuid sessionID, Channels channels);

  // The capture surface the host announced; packets aim at it from now on.
  void setSurface(std::optional<Uuid> surfaceID) { surfaceID_ = surfaceID; }
  void send(const InputEvent& event);
  // Has the host release every key and button the session holds, before any
  // input still queued.
  void releaseAll();

 private:
  InputPacket packet(InputEvent event);
  void flushMove();

  EventLoop& loop_;
  const Uuid sessionID_;
  Channels channels_;
  std::optional<Uuid> surfaceID_;
  std::uint64_t sequence_ = 0;
  std::optional<std::uint64_t> lastMove_;
  std::optional<InputPacket> waitingMove_;
  Timer retry_;
};

}  // namespace hx
