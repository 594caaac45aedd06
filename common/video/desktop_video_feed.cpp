#include "common/video/desktop_video_feed.h"

#include <algorithm>

namespace hx {

std::shared_ptr<DesktopVideoFeed> DesktopVideoFeed::create(
    EventLoop& queue, std::shared_ptr<DesktopCodecFailureRelay> codecControl, Sink sink) {
  return std::shared_ptr<DesktopVideoFeed>(
      new DesktopVideoFeed(queue, std::move(codecControl), std::move(sink)));
}

DesktopVideoFeed::DesktopVideoFeed(EventLoop& queue,
                                   std::shared_ptr<DesktopCodecFailureRelay> codecControl,
                                   Sink sink)
    : queue_(queue), codecControl_(std::move(codecControl)), sink_(std::move(sink)) {}

std::int64_t DesktopVideoFeed::nowNs() const {
  return std::chrono::duration_cast<nanoseconds>(queue_.now().time_since_epoch()).count();
}

void DesktopVideoFeed::feedVideo(std::shared_ptr<const PixelBuffer> picture,
                                 std::int64_t timestampNs,
                                 std::optional<DesktopCaptureMetadata> metadata) {
  std::unique_lock guard(videoLock_);
  if (closed_) return;
  const bool refinement = metadata && metadata->refinement;
  // A refinement re-feeds exactly the content kept for it, or nothing.
  if (refinement &&
      (!refinementVideo_ || refinementVideo_->metadata.generation != metadata->generation))
    return;
  // Timestamps handed on strictly increase, even when capture repeats one.
  const std::int64_t timestamp = std::max(timestampNs, lastVideoTimestamp_ + 1);
  lastVideoTimestamp_ = timestamp;
  if (pendingVideo_) codecControl_->noteReplaced();
  pendingVideo_ = Pending{picture, timestamp, metadata};
  if (metadata) {
    codecControl_->noteContent(*metadata, queue_.now());
    if (!refinement && codecControl_->refinementEnabled()) {
      refinementVideo_ = Refinement{std::move(picture), *metadata, codecControl_->currentEpoch()};
      if (!refinementPolling_) {
        refinementPolling_ = true;
        scheduleRefinementPoll(queue_.now() + refinementPollInterval);
      }
    }
  }
  if (feedingVideo_) return;  // the running pass takes this frame
  feedingVideo_ = true;
  guard.unlock();
  queue_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->feedPass();
  });
}

void DesktopVideoFeed::feedPass() {
  std::unique_lock guard(videoLock_);
  while (!closed_ && pendingVideo_ && sink_) {
    Pending frame = std::move(*pendingVideo_);
    pendingVideo_.reset();
    captureQueueAgeMS_ = std::max(0.0, static_cast<double>(nowNs() - frame.timestampNs) / 1e6);
    guard.unlock();
    sink_(std::make_shared<const DesktopCapturePixelBuffer>(std::move(frame.picture),
                                                            std::move(frame.metadata)),
          frame.timestampNs);
    guard.lock();
  }
  // A frame left over because nothing takes frames is dropped.
  feedingVideo_ = false;
  pendingVideo_.reset();
}

void DesktopVideoFeed::scheduleRefinementPoll(MonotonicTime at) {
  refinementTimer_ = queue_.runAt(at, [weak = weak_from_this(), at] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->videoLock_);
      if (self->closed_) return;
      self->scheduleRefinementPoll(at + refinementPollInterval);
    }
    self->pollRefinement();
  });
}

void DesktopVideoFeed::pollRefinement() {
  std::unique_lock guard(videoLock_);
  if (refinementVideo_ && refinementVideo_->epoch != codecControl_->currentEpoch())
    refinementVideo_.reset();
  if (closed_ || pendingVideo_ || feedingVideo_ || !refinementVideo_) return;
  const auto due = codecControl_->refinementDue(queue_.now());
  if (!due || due->generation != refinementVideo_->metadata.generation) return;
  std::shared_ptr<const PixelBuffer> picture = refinementVideo_->picture;
  guard.unlock();
  feedVideo(std::move(picture), nowNs(), *due);
}

double DesktopVideoFeed::captureQueueAgeMS() const {
  std::lock_guard guard(videoLock_);
  return captureQueueAgeMS_;
}

void DesktopVideoFeed::close() {
  std::lock_guard guard(videoLock_);
  closed_ = true;
  pendingVideo_.reset();
  refinementVideo_.reset();
  refinementTimer_.cancel();
}

}  // namespace hx
