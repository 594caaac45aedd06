#pragma once

#include <QOpenGLWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "remote/viewer/desktop_frame.h"

namespace hx {

class DesktopFrameSink;

// The view that shows the remote desktop's frames, scaled to fit and
// centred on black. Native path: an unturned, uncropped 8-bit 4:2:0 picture
// (I420 or NV12) of the frame's own size has its planes uploaded to textures
// and drawn by a YUV shader; the picture counts as shown (the layer is ready)
// once the widget swapped after the upload. Every other frame, and every
// frame where no OpenGL context can be made, is turned and converted into a
// picture that a child view draws over the widget; that view goes as soon
// as native frames resume. A lost context (the surface moved to another
// window) has its textures made again before the next upload.
//
// GUI thread only, except the sink, which takes frames from any thread.
class DesktopVideoSurface : public QOpenGLWidget {
 public:
  explicit DesktopVideoSurface(QWidget* parent = nullptr);
  ~DesktopVideoSurface() override;

  // The sink to give decoded frames to; made on first use.
  const std::shared_ptr<DesktopFrameSink>& sink();

  // Called once, at the first picture shown, on either path.
  std::function<void()> onFirstPicture;
  // Called with the display size (after rotation) whenever it changes.
  std::function<void(int width, int height)> sizeChanged;
  // `callback` runs once, at the first picture shown after this call; one
  // set before and still waiting is dropped without being called.
  void awaitNextPicture(std::function<void()> callback);

  // The size of the desktop shown (after rotation); 0 x 0 before the first frame.
  int desktopWidth() const { return lastWidth_; }
  int desktopHeight() const { return lastHeight_; }

  // "displayNativeEnqueues", "displayFallbackSubmissions",
  // "displaySupersededFrames" (dropped by the hand-off or not convertible)
  // and "displayLayerReady" ("1" while the GL path shows the last frame).
  std::map<std::string, std::string> statistics();

  // When the last native picture passed each step on the GUI thread, to
  // tell where a frame spends its time on the way to the screen.
  struct Timeline {
    using Time = std::chrono::steady_clock::time_point;
    Time arrived;
    Time uploadStarted;
    Time uploaded;
    Time paintStarted;
    Time drawn;
    Time swapped;
  };
  const Timeline& lastTimeline() const { return timeline_; }

 protected:
  void initializeGL() override;
  void paintGL() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Renderer;
  class FallbackView;

  void enqueue(DesktopFrame frame);
  bool showsNatively(const DesktopFrame& frame) const;
  void showFallback(const DesktopFrame& frame);
  void swapped();
  void notePicture();
  void dropRenderer();
  // The native frame's planes into the textures; the context is current.
  void uploadNative();

  std::shared_ptr<DesktopFrameSink> sink_;
  std::unique_ptr<Renderer> renderer_;
  QMetaObject::Connection contextLoss_;
  FallbackView* fallback_ = nullptr;
  // Whether OpenGL can be used at all (a context can be made and our shader
  // builds in it).
  bool glUsable_ = true;
  // The last native frame: uploaded as it arrives, or at the next paint
  // while `uploadDue_` (no context yet, or it was lost). `unpainted_` while
  // its textures wait for a paint.
  DesktopFrame native_;
  bool uploadDue_ = false;
  bool unpainted_ = false;
  bool uploadedThisPaint_ = false;
  bool layerReady_ = false;
  bool reportedReady_ = false;
  std::int64_t nextPictureBaseline_ = 0;
  std::function<void()> nextPicture_;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  std::int64_t nativeFrames_ = 0;
  std::int64_t fallbackFrames_ = 0;
  // Frames the picture fallback could not convert, and the last kind logged.
  std::int64_t unshownFrames_ = 0;
  std::string lastUnshownKind_;
  Timeline timeline_;
};

}  // namespace hx
