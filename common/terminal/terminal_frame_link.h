#pragma once

// Terminal frames over descriptors, driven by the model loop: what arrives on
// the read side is cut into whole frames and handed over one at a time, in
// order; frames queued for the write side go out in order without ever
// blocking the loop. The remote terminal uses one link per open terminal: the
// helper's two pipes in the shell-host role, the window's socket in the
// viewer role.

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/bytes.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class TerminalFrameLink {
 public:
  struct Callbacks {
    // One whole frame, header included; only the payload limit is checked.
    std::function<void(Bytes)> onFrame;
    // End of file, a read error or a header announcing more than 16384
    // bytes; nothing more is read.
    std::function<void()> onEnd;
    // A queued frame could not be written; called from the loop's queue,
    // never from inside write().
    std::function<void()> onWriteFailed;
  };

  // Frames are read from `input` and written to `output`.
  TerminalFrameLink(EventLoop& loop, UniqueFd input, UniqueFd output, Callbacks callbacks);
  // Both directions over one descriptor (a socket).
  TerminalFrameLink(EventLoop& loop, UniqueFd socket, Callbacks callbacks);
  // Closes the descriptors; a socket is shut down first so that its peer
  // sees the end even while another process holds a copy.
  ~TerminalFrameLink();
  TerminalFrameLink(const TerminalFrameLink&) = delete;
  TerminalFrameLink& operator=(const TerminalFrameLink&) = delete;

  // Queues one frame, sent whole after those queued before it.
  void write(Bytes frame);

 private:
  void onReady(int fd, FdEvents events);
  void readFrames();
  // Bytes still to read for the frame in progress; nothing when its header
  // announces more than the protocol allows.
  std::optional<std::size_t> missingBytes() const;
  void flush();
  void watchAgain();
  void fail();

  EventLoop& loop_;
  UniqueFd input_;
  UniqueFd output_;  // empty when `input_` carries both directions
  Callbacks callbacks_;

  Bytes partial_;  // the frame being read
  std::deque<Bytes> queued_;
  std::size_t sentOfFront_ = 0;
  bool reading_ = true;
  bool writeFailed_ = false;

  FdWatch inputWatch_;
  FdWatch outputWatch_;
  FdEvents inputWatched_ = FdEvents::none;
  FdEvents outputWatched_ = FdEvents::none;
  // Expires with the link, so that a callback that drops the link ends the
  // work in progress at once.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace hx
