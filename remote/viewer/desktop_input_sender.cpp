#include "remote/viewer/desktop_input_sender.h"

#include "core/media/input_packet_coalescing.h"

namespace hx {

DesktopInputSender::DesktopInputSender(EventLoop& loop, Uuid sessionID, Channels channels)
    : loop_(loop), sessionID_(sessionID), channels_(std::move(channels)) {}

InputPacket DesktopInputSender::packet(InputEvent event) {
  return InputPacket{.sessionID = sessionID_, .sequence = ++sequence_, .event = std::move(event), .surfaceID = surfaceID_};
}

void DesktopInputSender::send(const InputEvent& event) {
  if (event.is<InputEvent::Move>()) {
    InputPacket move = packet(event);
    lastMove_ = move.sequence;
    if (waitingMove_) {
      if (auto merged = coalescing(*waitingMove_, move)) {
        waitingMove_ = std::move(*merged);
      } else {
        // Aimed at another surface: the older one has nowhere to go.
        waitingMove_ = std::move(move);
      }
    } else {
      waitingMove_ = std::move(move);
    }
    flushMove();
    return;
  }
  InputPacket next = packet(event);
  if (event.is<InputEvent::Button>() || event.is<InputEvent::Scroll>()) {
    next.pointerSequence = lastMove_;
    waitingMove_.reset();
    retry_.cancel();
  }
  channels_.send(SessionMessage::Input{std::move(next)}, false);
}

void DesktopInputSender::releaseAll() {
  waitingMove_.reset();
  retry_.cancel();
  channels_.reset(packet(InputEvent::ReleaseAll{}));
}

void DesktopInputSender::flushMove() {
  if (!waitingMove_) return;
  if (channels_.pointerBusy()) {
    if (!retry_.pending()) retry_ = loop_.runAfter(kMoveRetry, [this] { flushMove(); });
    return;
  }
  retry_.cancel();
  const InputPacket move = std::move(*waitingMove_);
  waitingMove_.reset();
  channels_.send(SessionMessage::Input{move}, true);
}

}  // namespace hx
