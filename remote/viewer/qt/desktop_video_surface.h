#pragma once

#include <QImage>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote/viewer/desktop_frame.h"

class QOpenGLContext;

namespace hx {

class DesktopFrameSink;

// The view that shows the remote desktop's frames, scaled to fit and
// centred on black. Native path: an unturned, uncropped 8-bit 4:2:0 picture
// (I420 or NV12) of the frame's own size is drawn straight onto a native
// window of its own inside the view as it arrives and put on the screen at
// once (no vertical blank, no composition with the rest of the window): by
// OpenGL, its planes uploaded to textures and drawn by a YUV shader, or
// where OpenGL draws in software or not at all, scaled and converted by the
// CPU into the window's own backing store. The picture counts as shown (the
// layer is ready) once put. Every other frame is turned and converted into
// a picture that a child view draws in the native window's place; that view
// goes as soon as native frames resume. A lost context has its textures
// made again in a new one before the next picture.
//
// Pointer, wheel and keys reach this widget itself (the native window takes
// neither), so event filters on it see the person's input.
//
// GUI thread only, except the sink, which takes frames from any thread.
class DesktopVideoSurface : public QWidget {
 public:
  // How a native picture is drawn: by OpenGL with a shader that works out
  // its colours from the planes, or by the CPU, scaled and converted
  // straight into the native window's own backing store; `automatic` takes
  // the second where OpenGL draws in software or not at all.
  enum class Conversion { automatic, shader, processor };

  explicit DesktopVideoSurface(QWidget* parent = nullptr, Conversion conversion = Conversion::automatic);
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
  // and "displayLayerReady" ("1" while the native path shows the last frame).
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

  // What the native path shows now, drawn again off screen at the view's
  // size: black around the last native picture (all black without one).
  // Null where neither path can be used.
  QImage grabFramebuffer();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Renderer;
  class FallbackView;
  class PictureWindow;

  void enqueue(DesktopFrame frame);
  bool showsNatively(const DesktopFrame& frame) const;
  void showFallback(const DesktopFrame& frame);
  void notePicture();
  // Our context current on the native window, made (again) where there is
  // none or it was lost; false on the CPU's path, while the window has no
  // native surface yet, or where OpenGL cannot be used (then the fallback
  // takes over).
  bool makeCurrent();
  bool makeContext();
  void loseContext();
  void stopUsingOpenGL();
  // Draws the native window's picture and puts it onto the screen, when
  // the window is exposed.
  void render();
  void renderRaster();
  // Notes the last native picture as shown, once after its upload.
  void picturePut();
  // Black, and the last native picture fitted into `pixels` (the target's
  // size), into the bound framebuffer; the context is current.
  void drawPicture(QSize pixels);
  // The same, by the CPU into `target`.
  void paintPicture(QImage& target);
  // The native frame's planes into the textures; the context is current.
  void uploadNative();

  std::shared_ptr<DesktopFrameSink> sink_;
  // The native window (owned by its container, a child of this view) and
  // the context that draws on it.
  PictureWindow* window_ = nullptr;
  QWidget* container_ = nullptr;
  std::unique_ptr<QOpenGLContext> context_;
  std::unique_ptr<Renderer> renderer_;
  FallbackView* fallback_ = nullptr;
  // Native pictures converted by the CPU straight into the native window's
  // backing store, with no OpenGL; the scaled planes between pictures.
  bool raster_ = false;
  std::vector<std::uint8_t> scaled_;
  // Whether OpenGL can be used at all (a context can be made and our shader
  // builds in it).
  bool glUsable_ = true;
  // The last native frame: uploaded as it arrives, or before the next
  // picture while `uploadDue_` (no native surface or context yet, or the
  // context was lost). `unpainted_` while its textures wait for a swap.
  DesktopFrame native_;
  bool uploadDue_ = false;
  bool unpainted_ = false;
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
