#include "common/terminal/terminal_frame_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/protocol/terminal_frame.h"
#include "platform/runtime/fd_io.h"

namespace hx {

TerminalFrameLink::TerminalFrameLink(EventLoop& loop, UniqueFd input, UniqueFd output,
                                     Callbacks callbacks)
    : loop_(loop),
      input_(std::move(input)),
      output_(std::move(output)),
      callbacks_(std::move(callbacks)) {
  // Non-blocking for good, not only while watched: a write that finds the
  // peer's buffer full must wait for the loop, never stall it.
  setNonBlocking(input_.get());
  if (output_) setNonBlocking(output_.get());
  watchAgain();
}

TerminalFrameLink::TerminalFrameLink(EventLoop& loop, UniqueFd socket, Callbacks callbacks)
    : TerminalFrameLink(loop, std::move(socket), UniqueFd(), std::move(callbacks)) {}

TerminalFrameLink::~TerminalFrameLink() {
  inputWatch_.cancel();
  outputWatch_.cancel();
  if (!output_) ::shutdown(input_.get(), SHUT_RDWR);
}

void TerminalFrameLink::write(Bytes frame) {
  if (writeFailed_) return;
  queued_.push_back(std::move(frame));
  if (queued_.size() == 1) flush();
}

void TerminalFrameLink::onReady(int fd, FdEvents events) {
  const std::weak_ptr<char> alive = alive_;
  if (events & FdEvents::readable && fd == input_.get()) readFrames();
  if (alive.expired()) return;
  if (events & FdEvents::writable) flush();
}

void TerminalFrameLink::readFrames() {
  const std::weak_ptr<char> alive = alive_;
  // Copies: a callback may drop the link, and with it these members.
  const auto onFrame = callbacks_.onFrame;
  const auto onEnd = callbacks_.onEnd;
  while (reading_) {
    const auto missing = missingBytes();
    if (!missing) break;  // the header announced too much
    if (*missing == 0) {
      Bytes frame = std::exchange(partial_, {});
      if (onFrame) onFrame(std::move(frame));
      if (alive.expired()) return;
      continue;
    }
    // Only the bytes still missing from the current frame are asked for, so
    // the link never holds more than one frame.
    const std::size_t had = partial_.size();
    partial_.resize(had + *missing);
    const ssize_t count = ::read(input_.get(), partial_.data() + had, *missing);
    partial_.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count <= 0) break;
  }
  // The stream ended: a frame cut short is dropped with it.
  reading_ = false;
  partial_.clear();
  watchAgain();
  if (onEnd) onEnd();
}

std::optional<std::size_t> TerminalFrameLink::missingBytes() const {
  if (partial_.size() < terminal::frameHeaderSize)
    return terminal::frameHeaderSize - partial_.size();
  const auto length =
      terminal::announcedLength(std::span<const std::uint8_t, terminal::frameHeaderSize>(
          partial_.data(), terminal::frameHeaderSize));
  if (!length) return std::nullopt;
  return terminal::frameHeaderSize + *length - partial_.size();
}

void TerminalFrameLink::flush() {
  const int fd = output_ ? output_.get() : input_.get();
  while (!queued_.empty() && !writeFailed_) {
    const Bytes& front = queued_.front();
    const std::size_t left = front.size() - sentOfFront_;
    ssize_t count = 0;
    if (left > 0) {
      // A socket must not raise SIGPIPE when its peer has gone.
      count = output_ ? ::write(fd, front.data() + sentOfFront_, left)
                      : ::send(fd, front.data() + sentOfFront_, left, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (count <= 0) {
        fail();
        return;
      }
    }
    sentOfFront_ += static_cast<std::size_t>(count);
    if (sentOfFront_ == front.size()) {
      queued_.pop_front();
      sentOfFront_ = 0;
    }
  }
  watchAgain();
}

void TerminalFrameLink::fail() {
  writeFailed_ = true;
  queued_.clear();
  sentOfFront_ = 0;
  watchAgain();
  // Reported from the loop's queue: the writer may be deep inside a caller
  // that does not expect the link to go away under it.
  loop_.post([alive = std::weak_ptr<char>(alive_), this] {
    if (alive.expired()) return;
    const auto onWriteFailed = callbacks_.onWriteFailed;  // it may drop the link
    if (onWriteFailed) onWriteFailed();
  });
}

void TerminalFrameLink::watchAgain() {
  const FdEvents in = reading_ ? FdEvents::readable : FdEvents::none;
  const FdEvents out = !queued_.empty() && !writeFailed_ ? FdEvents::writable : FdEvents::none;
  const auto rewatch = [this](FdWatch& watch, FdEvents& watched, int fd, FdEvents wanted) {
    if (wanted == watched) return;
    watch.cancel();
    watched = wanted;
    if (wanted != FdEvents::none)
      watch = loop_.watch(fd, wanted, [this, fd](FdEvents events) { onReady(fd, events); });
  };
  if (output_) {
    rewatch(inputWatch_, inputWatched_, input_.get(), in);
    rewatch(outputWatch_, outputWatched_, output_.get(), out);
  } else {
    // One watch per descriptor: a socket is watched for both at once.
    rewatch(inputWatch_, inputWatched_, input_.get(), in | out);
  }
}

}  // namespace hx
