#include "remote/viewer/qt/desktop_frame_sink.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace hx {

std::shared_ptr<DesktopFrameSink> DesktopFrameSink::create(Present present) {
  return std::shared_ptr<DesktopFrameSink>(new DesktopFrameSink(std::move(present)));
}

void DesktopFrameSink::renderFrame(DesktopFrame frame) {
  if (!frame.buffer) return;
  {
    std::lock_guard guard(lock_);
    if (pending_) {
      // The GUI thread has been asked already and takes this one instead.
      pending_ = std::move(frame);
      ++replacements_;
      return;
    }
    pending_ = std::move(frame);
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->presentPending();
      },
      Qt::QueuedConnection);
}

std::int64_t DesktopFrameSink::supersededFrames() const {
  std::lock_guard guard(lock_);
  return replacements_;
}

void DesktopFrameSink::presentPending() {
  std::optional<DesktopFrame> frame;
  {
    std::lock_guard guard(lock_);
    frame.swap(pending_);
  }
  if (frame && present_) present_(std::move(*frame));
}

}  // namespace hx
