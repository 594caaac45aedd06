#pragma once

// The screen as a capture source: which displays and windows there are, and
// streams that deliver pictures of one display or one window, scaled to a
// configured size, with what changed since the previous picture.
//
// The Linux implementation reads an X server (x11_screen_capture.h); tests
// use the scripted source in tests/support/fake_screen_capture.h.
//
// Threads: the listing runs on the caller's thread. A stream runs on the
// event loop given to it (the capture's video queue): its samples arrive
// there, one at a time; its start, stop and screenshot completions may come
// from any thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "platform/audio/audio_format.h"
#include "platform/capture/captured_image.h"

namespace hx {
class EventLoop;
}

namespace hx::capture {

// A source could not be read or a stream could not run; what() says what
// failed and why.
class CaptureError : public Error {
 public:
  using Error::Error;
};

struct PixelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct Display {
  // The display's 32-bit identifier, as the display layer names it (on X11
  // the atom of its RandR monitor's name; platform/display).
  std::uint32_t displayID = 0;
  // Where it lies on the screen, in pixels.
  PixelRect frame;
  bool main = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct Window {
  std::uint32_t windowID = 0;
  // The process that owns it, when it says (absent: no owning application).
  std::optional<std::int32_t> ownerPID;
  // Where it lies, in pixels of the whole screen.
  PixelRect frame;
  bool onScreen = false;
  friend bool operator==(const Window&, const Window&) = default;
};

// What a stream shows: a whole display without some of its windows, or one
// window on its own.
struct ContentFilter {
  std::optional<Display> display;
  std::vector<Window> excludedWindows;
  std::optional<Window> window;

  // The captured content's size in source units and how many pixels one
  // unit holds (1 on X11, where both are pixels).
  PixelRect contentRect() const;
  double pointPixelScale() const { return 1; }
  bool capturesSingleWindow() const { return window.has_value(); }
};

struct StreamConfiguration {
  int width = 0;
  int height = 0;
  // The shortest time between two pictures is 1/fps.
  int fps = 0;
  bool scalesToFit = true;
  bool preserveAspectRatio = false;
  // Pictures a stream may have handed out and not yet got back; when all
  // are held, pictures are skipped until one is released.
  int queueDepth = 3;
  bool showsCursor = false;
  bool capturesAudio = false;
};

// The status a picture comes with.
enum class FrameStatus : int {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5
};

struct ScreenSample {
  // Absent when the sample carries no status.
  std::optional<int> status;
  // Absent when the sample brings no picture (idle samples may bring the
  // last one again).
  std::shared_ptr<const CapturedImage> image;
  // Presentation time in seconds on the monotonic clock; 0 when unknown.
  double presentationSeconds = 0;
  // The content's rectangle and what changed within it since the last
  // sample, both in content units from the content's origin. Absent when
  // not known.
  std::optional<PixelRect> contentRect;
  std::optional<std::vector<PixelRect>> dirtyRects;
};

// Where a stream delivers. Screen samples arrive on the stream's loop;
// audio samples (of a stream configured to capture audio, from a source that
// has audio) one at a time on a thread of the source's; a stream that ends
// by itself reports why, from any thread.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void onScreenSample(const ScreenSample& sample) = 0;
  virtual void onAudioSample(const audio::AudioSampleBuffer& sample) = 0;
  virtual void onStreamStopped(const std::string& reason) = 0;
};

using CaptureDone = std::function<void(std::exception_ptr error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Begins delivering; `done` is called once with null or the failure.
  virtual void startCapture(CaptureDone done) = 0;
  // Ends delivering; once `done` is called no sample follows.
  virtual void stopCapture(CaptureDone done) = 0;
  // Takes one picture now, whether the content changed or not, with the
  // stream's filter and configuration; `done` gets it, or nothing when none
  // could be taken.
  virtual void captureScreenshot(std::function<void(std::optional<ScreenSample>)> done) = 0;
};

class ScreenCaptureSource {
 public:
  virtual ~ScreenCaptureSource() = default;

  // The displays online now. Throws CaptureError.
  virtual std::vector<Display> displays() = 0;
  // The window `windowID`, on screen or not; absent when there is none.
  // Throws CaptureError when the windows cannot be read.
  virtual std::optional<Window> window(std::uint32_t windowID) = 0;
  // The display's size in pixels as the display system reports it; absent
  // for an unknown display.
  virtual std::optional<PixelRect> displayBounds(std::uint32_t displayID) = 0;
  // A stream that runs on `queue` and delivers to `output` (held weakly).
  // Throws CaptureError when it cannot be made.
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamOutput> output,
                                                    EventLoop& queue) = 0;
};

}  // namespace hx::capture
