#pragma once

// What every capture stream of ours does the same way: its work runs on the
// queue it was made for, in a core it shares with the tasks it posts there,
// so that a task still queued when the stream goes keeps the core alive. A
// stop or a screenshot runs there and completes from there; the stream's end
// stops the core there. Each implementation says how its core starts.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/capture/screen_capture_source.h"
#include "platform/runtime/event_loop.h"

namespace hx::capture {

// `Core` has stop() and screenshot() -> std::optional<ScreenSample>, both
// called on the queue only.
template <class Core>
class QueuedCaptureStream : public CaptureStream {
 public:
  QueuedCaptureStream(EventLoop& queue, std::shared_ptr<Core> core) : queue_(queue), core_(std::move(core)) {}
  ~QueuedCaptureStream() override {
    queue_.post([core = std::move(core_)] { core->stop(); });
  }
  QueuedCaptureStream(const QueuedCaptureStream&) = delete;
  QueuedCaptureStream& operator=(const QueuedCaptureStream&) = delete;

  void stopCapture(CaptureDone done) override {
    onQueue([done = std::move(done)](Core& core) {
      core.stop();
      done(nullptr);
    });
  }

  void captureScreenshot(std::function<void(std::optional<ScreenSample>)> done) override {
    onQueue([done = std::move(done)](Core& core) { done(core.screenshot()); });
  }

 protected:
  // Runs `work` with the core on the queue.
  template <class Work>
  void onQueue(Work work) {
    queue_.post([core = core_, work = std::move(work)]() mutable { work(*core); });
  }

 private:
  EventLoop& queue_;
  std::shared_ptr<Core> core_;
};

}  // namespace hx::capture
