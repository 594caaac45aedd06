#include "platform/remotedesktop/pipewire_screen_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/capture/frame_credit.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/queued_capture_stream.h"
#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/pipewire_frames.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"

namespace hx::remotedesktop_detail {
namespace {

using namespace capture;

const Logger screenStreamLog("capture");

// As on X11: a still screen's idle samples come this often, and their owner
// passes one on every half second at most.
constexpr Seconds kIdleSampleSpacing{0.1};

// The last frame PipeWire delivered, kept until the video queue converts it:
// a frame that arrives while every picture is held downstream is then taken
// later, so a screen that goes still always shows its last change.
struct RawFrame {
  std::mutex mutex;
  std::vector<std::uint8_t> pixels;
  int stride = 0;
  int width = 0;
  int height = 0;
  bool pending = false;
};

class ScreenStreamCore : public std::enable_shared_from_this<ScreenStreamCore> {
 public:
  ScreenStreamCore(StreamStart start, const StreamConfiguration& configuration, std::weak_ptr<StreamOutput> output,
                   EventLoop& queue)
      : start_(std::move(start)),
        configuration_(configuration),
        output_(std::move(output)),
        queue_(queue),
        pool_(configuration.queueDepth),
        credit_(configuration.fps, queue.now()),
        interval_(std::chrono::duration_cast<Seconds>(Seconds(1.0 / std::max(configuration.fps, 1)))) {}

  ~ScreenStreamCore() { release(); }

  void start(CaptureDone done) {
    try {
      bus_ = std::make_unique<BusThread>(start_.name);
    } catch (...) {
      done(std::current_exception());
      return;
    }
    running_ = true;
    starting_ = std::move(done);
    bus_->post([this](sd_bus* bus) {
      try {
        opened_ = start_.opener(
            bus, {.ready = [this](std::uint32_t node, int remote,
                                  std::optional<std::pair<int, int>> size) { ready(node, remote, size); },
                  .failed = [this](std::exception_ptr error) { finishStart(error); },
                  .ended = [this](const std::string& reason) { ended(reason); }});
      } catch (...) {
        finishStart(std::current_exception());
        return;
      }
      bus_->postAt(Clock::now() + start_.limit, [this](sd_bus*) {
        finishStart(std::make_exception_ptr(CaptureError("The desktop did not start sharing its screen.")));
      });
    });
    scheduleTick(queue_.now() + std::chrono::duration_cast<nanoseconds>(kIdleSampleSpacing));
  }

  // On the queue; no sample follows.
  void stop() {
    running_ = false;
    tick_.cancel();
    release();
  }

  std::optional<ScreenSample> screenshot() {
    if (!lastImage_) return std::nullopt;
    return ScreenSample{static_cast<int>(FrameStatus::complete), lastImage_, uptimeSeconds(queue_.now()),
                        PixelRect{0, 0, double(lastWidth_), double(lastHeight_)}, std::nullopt};
  }

 private:
  // Ends PipeWire's thread, then the bus's, which ends the session.
  void release() {
    frames_.reset();
    bus_.reset();
    opened_.reset();
  }

  void finishStart(std::exception_ptr error) {
    CaptureDone done;
    {
      std::lock_guard lock(startMutex_);
      done = std::move(starting_);
      starting_ = nullptr;
    }
    if (done) done(error);
  }

  // On the bus thread.
  void ready(std::uint32_t node, int remote, std::optional<std::pair<int, int>> size) {
    try {
      frames_ = PipeWireFrames::connect(node,
                                        {.frame = [this](const FrameView& frame) { take(frame); },
                                         .ended = [this](const std::string& reason) { ended(reason); }},
                                        size, remote);
    } catch (...) {
      finishStart(std::current_exception());
      return;
    }
    finishStart(nullptr);
  }

  void ended(const std::string& reason) {
    if (!running_.exchange(false)) return;
    screenStreamLog.warning(start_.name + " ended: " + reason);
    finishStart(std::make_exception_ptr(CaptureError(reason)));
    if (auto output = output_.lock()) output->onStreamStopped(reason);
  }

  // On PipeWire's thread.
  void take(const FrameView& frame) {
    {
      std::lock_guard lock(raw_.mutex);
      const std::size_t rowBytes = std::size_t(frame.width) * 4;
      raw_.pixels.resize(rowBytes * std::size_t(frame.height));
      for (int row = 0; row < frame.height; ++row) {
        std::memcpy(raw_.pixels.data() + rowBytes * std::size_t(row),
                    frame.pixels + std::size_t(frame.stride) * std::size_t(row), rowBytes);
      }
      raw_.stride = int(rowBytes);
      raw_.width = frame.width;
      raw_.height = frame.height;
      raw_.pending = true;
    }
    queue_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->changed();
    });
  }

  void changed() {
    if (!running_) return;
    const MonotonicTime grabAt = credit_.availableAt(queue_.now());
    if (grabAt < nextTickAt_) scheduleTick(grabAt);
  }

  void scheduleTick(MonotonicTime at) {
    nextTickAt_ = at;
    tick_ = queue_.runAt(at, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onTick();
    });
  }

  void onTick() {
    if (!running_) return;
    const MonotonicTime now = queue_.now();
    std::optional<ScreenSample> sample;
    bool pending = false;
    {
      std::lock_guard lock(raw_.mutex);
      pending = raw_.pending;
    }
    if (pending) {
      const MonotonicTime grabAt = credit_.availableAt(now);
      if (grabAt > now) return scheduleTick(grabAt);
      sample = convert();
      if (sample) credit_.take(now);
    } else if (lastImage_) {
      sample = ScreenSample{static_cast<int>(FrameStatus::idle), lastImage_, uptimeSeconds(now),
                            PixelRect{0, 0, double(lastWidth_), double(lastHeight_)}, std::vector<PixelRect>{}};
    }
    const Seconds spacing = pending ? interval_ : std::max(interval_, kIdleSampleSpacing);
    scheduleTick(now + std::chrono::duration_cast<nanoseconds>(spacing));
    if (sample) {
      if (auto output = output_.lock()) output->onScreenSample(*sample);
    }
  }

  // The pending frame as a picture of the configured size, or nothing while
  // every picture is held downstream (the frame then stays pending).
  std::optional<ScreenSample> convert() {
    const int width = configuration_.width > 0 ? configuration_.width : 0;
    const int height = configuration_.height > 0 ? configuration_.height : 0;
    std::lock_guard lock(raw_.mutex);
    auto image = pool_.acquire(width > 0 ? width : raw_.width & ~1, height > 0 ? height : raw_.height & ~1);
    if (!image) return std::nullopt;
    const Placement area = fitInto(raw_.width, raw_.height, image->width(), image->height(),
                                   configuration_.preserveAspectRatio || !configuration_.scalesToFit);
    convertToNv12(raw_.pixels.data(), raw_.stride, raw_.width, raw_.height, *image, area, scratch_);
    raw_.pending = false;
    lastWidth_ = raw_.width;
    lastHeight_ = raw_.height;
    lastImage_ = image;
    return ScreenSample{static_cast<int>(FrameStatus::complete), std::move(image), uptimeSeconds(queue_.now()),
                        PixelRect{0, 0, double(raw_.width), double(raw_.height)}, std::nullopt};
  }

  const StreamStart start_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamOutput> output_;
  EventLoop& queue_;
  ImagePool pool_;
  FrameCredit credit_;
  const Seconds interval_;
  std::atomic<bool> running_ = false;
  std::mutex startMutex_;
  CaptureDone starting_;
  // The opener's state, which its bus callbacks use: kept until the bus goes.
  std::shared_ptr<void> opened_;
  RawFrame raw_;
  std::vector<std::uint8_t> scratch_;
  std::shared_ptr<const CapturedImage> lastImage_;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  MonotonicTime nextTickAt_{};
  Timer tick_;
  // PipeWire's thread and the bus thread call into this object; both go
  // before anything they use.
  std::unique_ptr<PipeWireFrames> frames_;
  std::unique_ptr<BusThread> bus_;
};

class ScreenStream final : public QueuedCaptureStream<ScreenStreamCore> {
 public:
  using QueuedCaptureStream::QueuedCaptureStream;

  void startCapture(CaptureDone done) override {
    onQueue([done = std::move(done)](ScreenStreamCore& core) mutable { core.start(std::move(done)); });
  }
};

}  // namespace

std::unique_ptr<CaptureStream> makePipeWireScreenStream(StreamStart start, const StreamConfiguration& configuration,
                                                        std::weak_ptr<StreamOutput> output, EventLoop& queue) {
  return std::make_unique<ScreenStream>(
      queue, std::make_shared<ScreenStreamCore>(std::move(start), configuration, std::move(output), queue));
}

}  // namespace hx::remotedesktop_detail
