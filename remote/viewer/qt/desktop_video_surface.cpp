#include "remote/viewer/qt/desktop_video_surface.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QExposeEvent>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOffscreenSurface>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QResizeEvent>
#include <QWindow>

#include <libyuv.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/runtime/log.h"
#include "remote/viewer/desktop_frame_conversion.h"
#include "remote/viewer/qt/desktop_frame_sink.h"

namespace hx {
namespace {

const Logger surfaceLog("viewer");

// Limited-range BT.601, as the host's encoders write and libyuv reads it.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 texturePosition;
varying vec2 at;
void main() {
  at = texturePosition;
  gl_Position = vec4(position, 0.0, 1.0);
})";
constexpr const char* kFragmentShader = R"(
uniform sampler2D lumaPlane;
uniform sampler2D firstChromaPlane;
uniform sampler2D secondChromaPlane;
uniform float interleaved;
varying vec2 at;
void main() {
  float y = 1.16438 * (texture2D(lumaPlane, at).r - 0.0625);
  vec4 first = texture2D(firstChromaPlane, at);
  float u = first.r - 0.5;
  float v = mix(texture2D(secondChromaPlane, at).r, first.a, interleaved) - 0.5;
  gl_FragColor = vec4(y + 1.59603 * v, y - 0.39176 * u - 0.81297 * v, y + 2.01723 * u, 1.0);
})";

// Whether OpenGL here draws on the CPU (Mesa's software rasterisers: their
// texture sampling costs far more per pixel than libyuv's conversion, and
// each picture is copied twice more on its way to the window).
bool drawsInSoftware(const char* renderer) {
  if (renderer == nullptr) return false;
  for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
    if (std::strstr(renderer, name) != nullptr) return true;
  }
  return false;
}

// What OpenGL this process has (asked once).
enum class OpenGL { none, software, hardware };
OpenGL openGLHere() {
  static const OpenGL here = [] {
    QOpenGLContext probe;
    if (!probe.create()) return OpenGL::none;
    QOffscreenSurface surface;
    surface.setFormat(probe.format());
    surface.create();
    if (!probe.makeCurrent(&surface)) return OpenGL::hardware;
    const auto* renderer = reinterpret_cast<const char*>(probe.functions()->glGetString(GL_RENDERER));
    const bool software = drawsInSoftware(renderer);
    probe.doneCurrent();
    return software ? OpenGL::software : OpenGL::hardware;
  }();
  return here;
}

// Double buffered, nothing but colour, and a swap that does not wait for a
// vertical blank: the picture goes up as soon as it is drawn.
QSurfaceFormat pictureFormat() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  format.setSwapInterval(0);
  format.setDepthBufferSize(0);
  format.setStencilBufferSize(0);
  format.setAlphaBufferSize(0);
  return format;
}

// The largest rectangle of the picture's shape that fits the view, centred.
QRect fitted(QSize picture, QSize view) {
  if (picture.isEmpty() || view.isEmpty()) return {};
  const QSize scaled = picture.scaled(view, Qt::KeepAspectRatio);
  return {QPoint((view.width() - scaled.width()) / 2, (view.height() - scaled.height()) / 2), scaled};
}

}  // namespace

// The textures of the planes and the shader that draws them, in the
// surface's context.
struct DesktopVideoSurface::Renderer : QOpenGLFunctions {
  QOpenGLShaderProgram program;
  std::array<GLuint, 3> textures{};
  bool texturesMade = false;

  bool build() {
    initializeOpenGLFunctions();
    return program.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
           program.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader) && program.link();
  }

  void makeTextures() {
    glGenTextures(3, textures.data());
    for (GLuint texture : textures) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    texturesMade = true;
  }

  void dropTextures() {
    if (texturesMade) glDeleteTextures(3, textures.data());
    texturesMade = false;
  }

  // One plane into texture `index`: `channels` bytes per sample.
  void upload(int index, const PixelBuffer& buffer, int plane, int width, int height, int channels) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(index));
    glBindTexture(GL_TEXTURE_2D, textures[static_cast<std::size_t>(index)]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, buffer.stride(plane) / channels);
    const GLenum format = channels == 2 ? GL_LUMINANCE_ALPHA : GL_LUMINANCE;
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE,
                 buffer.plane(plane).data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }

  void upload(const PixelBuffer& buffer) {
    if (!texturesMade) makeTextures();
    const int chromaWidth = (buffer.width() + 1) / 2;
    const int chromaHeight = (buffer.height() + 1) / 2;
    upload(0, buffer, 0, buffer.width(), buffer.height(), 1);
    if (buffer.format() == PixelBuffer::Format::nv12) {
      upload(1, buffer, 1, chromaWidth, chromaHeight, 2);
    } else {
      upload(1, buffer, 1, chromaWidth, chromaHeight, 1);
      upload(2, buffer, 2, chromaWidth, chromaHeight, 1);
    }
  }

  void draw(bool interleaved) {
    static constexpr GLfloat corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    // Texture rows run top down, the view's bottom up.
    static constexpr GLfloat texturePoints[] = {0, 1, 1, 1, 0, 0, 1, 0};
    // Bound again: another framebuffer's texture may have taken a unit since.
    for (std::size_t unit = 0; unit < textures.size(); ++unit) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
      glBindTexture(GL_TEXTURE_2D, textures[unit]);
    }
    program.bind();
    program.setUniformValue("lumaPlane", 0);
    program.setUniformValue("firstChromaPlane", 1);
    program.setUniformValue("secondChromaPlane", interleaved ? 1 : 2);
    program.setUniformValue("interleaved", interleaved ? 1.0f : 0.0f);
    program.enableAttributeArray("position");
    program.enableAttributeArray("texturePosition");
    program.setAttributeArray("position", corners, 2);
    program.setAttributeArray("texturePosition", texturePoints, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program.disableAttributeArray("position");
    program.disableAttributeArray("texturePosition");
    program.release();
  }
};

// The picture scaled to `area` (a box filter where it shrinks), then to
// 32-bit pixels in limited-range BT.601 like the shader, written at `to`
// (rows `stride` bytes apart); `scaled` keeps the scaled planes between
// calls.
void convertInto(const PixelBuffer& buffer, QSize area, std::uint8_t* to, int stride,
                 std::vector<std::uint8_t>& scaled) {
  if (area.isEmpty()) return;
  const bool nv12 = buffer.format() == PixelBuffer::Format::nv12;
  const int width = area.width();
  const int height = area.height();
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  const std::uint8_t* luma = buffer.plane(0).data();
  const std::uint8_t* first = buffer.plane(1).data();
  const std::uint8_t* second = nv12 ? nullptr : buffer.plane(2).data();
  int lumaStride = buffer.stride(0);
  int firstStride = buffer.stride(1);
  int secondStride = nv12 ? 0 : buffer.stride(2);
  if (width != buffer.width() || height != buffer.height()) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t chromaSize = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight);
    scaled.resize(lumaSize + 2 * chromaSize);
    std::uint8_t* toLuma = scaled.data();
    std::uint8_t* toFirst = toLuma + lumaSize;
    std::uint8_t* toSecond = toFirst + chromaSize;
    if (nv12) {
      libyuv::NV12Scale(luma, lumaStride, first, firstStride, buffer.width(), buffer.height(), toLuma, width, toFirst,
                        chromaWidth * 2, width, height, libyuv::kFilterBox);
    } else {
      libyuv::I420Scale(luma, lumaStride, first, firstStride, second, secondStride, buffer.width(), buffer.height(),
                        toLuma, width, toFirst, chromaWidth, toSecond, chromaWidth, width, height, libyuv::kFilterBox);
    }
    luma = toLuma;
    first = toFirst;
    second = toSecond;
    lumaStride = width;
    firstStride = nv12 ? chromaWidth * 2 : chromaWidth;
    secondStride = chromaWidth;
  }
  if (nv12) {
    libyuv::NV12ToARGB(luma, lumaStride, first, firstStride, to, stride, width, height);
  } else {
    libyuv::I420ToARGB(luma, lumaStride, first, firstStride, second, secondStride, to, stride, width, height);
  }
}

// The native window the picture is drawn and swapped on. It takes neither
// the pointer nor the keyboard focus: those stay with the surface around it.
class DesktopVideoSurface::PictureWindow : public QWindow {
 public:
  // Drawn by OpenGL, or (`raster`) by the CPU into a backing store of its own.
  PictureWindow(DesktopVideoSurface& surface, bool raster) : surface_(surface) {
    setSurfaceType(raster ? QSurface::RasterSurface : QSurface::OpenGLSurface);
    if (raster) {
      store_ = std::make_unique<QBackingStore>(this);
    } else {
      setFormat(pictureFormat());
    }
    setFlags(Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  }

  QBackingStore* store() const { return store_.get(); }

 protected:
  void exposeEvent(QExposeEvent*) override {
    if (isExposed()) surface_.render();
  }
  void resizeEvent(QResizeEvent*) override { requestUpdate(); }

  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::UpdateRequest:
        if (isExposed()) surface_.render();
        return true;
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::Wheel:
        // Where the window system delivers input to this window after all,
        // it goes on to the surface (the window lies at its origin).
        return QCoreApplication::sendEvent(&surface_, event);
      default:
        return QWindow::event(event);
    }
  }

 private:
  DesktopVideoSurface& surface_;
  std::unique_ptr<QBackingStore> store_;
};

// Draws the picture of frames the native path cannot show, in its place.
class DesktopVideoSurface::FallbackView : public QWidget {
 public:
  explicit FallbackView(QWidget* parent) : QWidget(parent) {
    setObjectName("desktopVideoFallback");
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The pointer acts on the surface beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  void showPicture(QImage picture) {
    picture_ = std::move(picture);
    update();
  }
  const QImage& picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(fitted(picture_.size(), size()), picture_);
  }

 private:
  QImage picture_;
};

DesktopVideoSurface::DesktopVideoSurface(QWidget* parent, Conversion conversion) : QWidget(parent) {
  setObjectName("desktopVideoSurface");
  setAccessibleName("Remote desktop");
  setAttribute(Qt::WA_OpaquePaintEvent);
  const OpenGL openGL = conversion == Conversion::processor ? OpenGL::none : openGLHere();
  raster_ = conversion == Conversion::processor ||
            (conversion == Conversion::automatic && openGL != OpenGL::hardware);
  glUsable_ = !raster_ && openGL != OpenGL::none;
  if (!raster_ && !glUsable_) return;
  window_ = new PictureWindow(*this, raster_);
  container_ = QWidget::createWindowContainer(window_, this);
  container_->setObjectName("desktopVideoPicture");
  container_->setFocusPolicy(Qt::NoFocus);
  container_->setAttribute(Qt::WA_TransparentForMouseEvents);
  container_->setGeometry(rect());
}

DesktopVideoSurface::~DesktopVideoSurface() {
  // The GL objects go with the context they were made in, before the
  // native window goes with its container.
  if (renderer_ && context_ && window_ != nullptr && window_->handle() != nullptr &&
      context_->makeCurrent(window_)) {
    renderer_->dropTextures();
    renderer_.reset();
    context_->doneCurrent();
  }
  renderer_.reset();
  context_.reset();
}

const std::shared_ptr<DesktopFrameSink>& DesktopVideoSurface::sink() {
  if (!sink_) {
    sink_ = DesktopFrameSink::create([surface = QPointer<DesktopVideoSurface>(this)](DesktopFrame frame) {
      if (surface) surface->enqueue(std::move(frame));
    });
  }
  return sink_;
}

void DesktopVideoSurface::awaitNextPicture(std::function<void()> callback) {
  nextPictureBaseline_ = nativeFrames_ + fallbackFrames_;
  nextPicture_ = std::move(callback);
}

std::map<std::string, std::string> DesktopVideoSurface::statistics() {
  return {{"displayNativeEnqueues", std::to_string(nativeFrames_)},
          {"displayFallbackSubmissions", std::to_string(fallbackFrames_)},
          {"displaySupersededFrames", std::to_string(sink()->supersededFrames() + unshownFrames_)},
          {"displayLayerReady", layerReady_ ? "1" : "0"}};
}

bool DesktopVideoSurface::showsNatively(const DesktopFrame& frame) const {
  if (!(raster_ || glUsable_) || frame.rotation != 0 || !frame.buffer) return false;
  const PixelBuffer& buffer = *frame.buffer;
  const bool planar420 =
      buffer.format() == PixelBuffer::Format::i420 || buffer.format() == PixelBuffer::Format::nv12;
  const bool whole = !frame.crop || *frame.crop == DesktopFrame::Crop{0, 0, buffer.width(), buffer.height()};
  return planar420 && whole && buffer.width() == frame.width && buffer.height() == frame.height;
}

void DesktopVideoSurface::enqueue(DesktopFrame frame) {
  const int width = frame.displayWidth();
  const int height = frame.displayHeight();
  const bool resized = width != lastWidth_ || height != lastHeight_;
  if (resized) {
    lastWidth_ = width;
    lastHeight_ = height;
    if (sizeChanged) sizeChanged(width, height);
  }
  if (!showsNatively(frame)) {
    showFallback(frame);
    return;
  }
  timeline_ = {};
  timeline_.arrived = std::chrono::steady_clock::now();
  native_ = std::move(frame);
  uploadDue_ = true;
  ++nativeFrames_;
  if (fallback_ != nullptr) {
    // The native window comes back; it draws once it is exposed again.
    delete fallback_;
    fallback_ = nullptr;
    container_->show();
  }
  // Drawn and swapped now where the window is on the screen; else (on
  // OpenGL) uploaded now and drawn as it is exposed.
  if (window_->isExposed()) {
    render();
  } else if (!raster_ && makeCurrent()) {
    uploadNative();
  }
}

void DesktopVideoSurface::showFallback(const DesktopFrame& frame) {
  auto picture = argbPicture(frame);
  if (!picture) {
    // Counted with the frames the hand-off dropped; logged once per kind of
    // frame, not for each of a stream of them.
    ++unshownFrames_;
    const std::string kind = std::to_string(frame.width) + "x" + std::to_string(frame.height) + " turned " +
                             std::to_string(frame.rotation);
    if (kind != lastUnshownKind_) surfaceLog.warning("a frame of " + kind + " cannot be shown");
    lastUnshownKind_ = kind;
    return;
  }
  // The layer shows nothing of these: ready again at the next native swap.
  layerReady_ = false;
  if (fallback_ == nullptr) {
    // Nothing draws over a native window: it steps aside for the picture.
    if (container_ != nullptr) container_->hide();
    fallback_ = new FallbackView(this);
    fallback_->setGeometry(rect());
    fallback_->show();
  }
  // The image owns a copy: the converted pixels go with this call.
  const QImage image(picture->pixels.data(), picture->width, picture->height, picture->width * 4,
                     QImage::Format_ARGB32);
  fallback_->showPicture(image.copy());
  ++fallbackFrames_;
  notePicture();
}

void DesktopVideoSurface::paintEvent(QPaintEvent*) {
  // Seen only until the native window or the fallback covers the view.
  QPainter(this).fillRect(rect(), Qt::black);
}

void DesktopVideoSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (container_ != nullptr) container_->setGeometry(rect());
  if (fallback_ != nullptr) fallback_->setGeometry(rect());
}

bool DesktopVideoSurface::makeCurrent() {
  if (raster_ || !glUsable_ || window_ == nullptr || window_->handle() == nullptr) return false;
  // A context reset by the driver is of no more use: its objects are gone.
  if (context_ && !context_->isValid()) loseContext();
  if (!context_) return makeContext();
  if (context_->makeCurrent(window_)) return true;
  if (context_->isValid()) return false;
  loseContext();
  return makeContext();
}

bool DesktopVideoSurface::makeContext() {
  context_ = std::make_unique<QOpenGLContext>();
  context_->setFormat(window_->format());
  if (!context_->create() || !context_->makeCurrent(window_)) {
    surfaceLog.error("no OpenGL context can be made for the video: pictures are converted instead");
    stopUsingOpenGL();
    return false;
  }
  renderer_ = std::make_unique<Renderer>();
  if (!renderer_->build()) {
    surfaceLog.error("the video shader does not build: " + renderer_->program.log().toStdString());
    stopUsingOpenGL();
    return false;
  }
  // A new context has none of the old one's textures: the last picture
  // goes up again.
  uploadDue_ = native_.buffer != nullptr;
  return true;
}

void DesktopVideoSurface::loseContext() {
  surfaceLog.warning("the video's OpenGL context was lost: it is made again");
  // Its objects went with it: nothing to delete in it.
  if (renderer_) renderer_->texturesMade = false;
  renderer_.reset();
  context_.reset();
  uploadDue_ = native_.buffer != nullptr;
  // Ready again once a new context shows a frame.
  layerReady_ = false;
}

void DesktopVideoSurface::stopUsingOpenGL() {
  renderer_.reset();
  if (context_) context_->doneCurrent();
  context_.reset();
  glUsable_ = false;
  layerReady_ = false;
  // The picture the native path held is shown as a converted one.
  if (native_.buffer) {
    const DesktopFrame last = std::exchange(native_, DesktopFrame{});
    showFallback(last);
  }
}

void DesktopVideoSurface::render() {
  if (raster_) {
    renderRaster();
    return;
  }
  if (!makeCurrent()) return;
  timeline_.paintStarted = std::chrono::steady_clock::now();
  const QSize pixels = window_->size() * window_->devicePixelRatio();
  drawPicture(pixels);
  timeline_.drawn = std::chrono::steady_clock::now();
  context_->swapBuffers(window_);
  picturePut();
}

void DesktopVideoSurface::picturePut() {
  // The picture counts as shown once on the screen after its upload.
  if (!native_.buffer || !std::exchange(unpainted_, false)) return;
  timeline_.swapped = std::chrono::steady_clock::now();
  layerReady_ = true;
  if (!reportedReady_ || nextPicture_) notePicture();
}

void DesktopVideoSurface::drawPicture(QSize pixels) {
  auto* gl = context_->functions();
  gl->glViewport(0, 0, pixels.width(), pixels.height());
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (!renderer_ || !native_.buffer) return;
  if (uploadDue_) uploadNative();
  const QRect area = fitted(QSize(native_.width, native_.height), pixels);
  gl->glViewport(area.x(), pixels.height() - area.bottom() - 1, area.width(), area.height());
  renderer_->draw(native_.buffer->format() == PixelBuffer::Format::nv12);
}

void DesktopVideoSurface::renderRaster() {
  QBackingStore& store = *window_->store();
  const QRect whole(QPoint(), window_->size());
  if (store.size() != whole.size()) store.resize(whole.size());
  timeline_.paintStarted = std::chrono::steady_clock::now();
  store.beginPaint(whole);
  QPaintDevice* device = store.paintDevice();
  if (device->devType() == QInternal::Image) {
    paintPicture(*static_cast<QImage*>(device));
  } else {
    QImage picture(device->width(), device->height(), QImage::Format_RGB32);
    paintPicture(picture);
    QPainter(device).drawImage(QRect(0, 0, device->width(), device->height()), picture);
  }
  store.endPaint();
  timeline_.drawn = std::chrono::steady_clock::now();
  store.flush(whole);
  picturePut();
}

void DesktopVideoSurface::paintPicture(QImage& target) {
  const bool direct = target.format() == QImage::Format_RGB32 || target.format() == QImage::Format_ARGB32 ||
                      target.format() == QImage::Format_ARGB32_Premultiplied;
  if (!direct) {
    // Written as 32-bit pixels, then painted in the target's own format.
    QImage picture(target.size(), QImage::Format_RGB32);
    paintPicture(picture);
    QPainter(&target).drawImage(0, 0, picture);
    return;
  }
  const QRect area = native_.buffer ? fitted(QSize(native_.width, native_.height), target.size()) : QRect();
  // Black only where the picture leaves room.
  const QRegion bars = QRegion(target.rect()).subtracted(area);
  if (!bars.isEmpty()) {
    QPainter painter(&target);
    for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);
  }
  if (area.isEmpty()) return;
  timeline_.uploadStarted = std::chrono::steady_clock::now();
  convertInto(*native_.buffer, area.size(), target.scanLine(area.y()) + area.x() * 4,
              static_cast<int>(target.bytesPerLine()), scaled_);
  timeline_.uploaded = std::chrono::steady_clock::now();
  unpainted_ = unpainted_ || uploadDue_;
  uploadDue_ = false;
}

QImage DesktopVideoSurface::grabFramebuffer() {
  const QSize pixels = size() * devicePixelRatioF();
  if (raster_) {
    QImage picture(pixels, QImage::Format_RGB32);
    // Not what the screen got: the next swap still counts as the picture's.
    const bool due = uploadDue_;
    const bool unpainted = unpainted_;
    paintPicture(picture);
    uploadDue_ = due;
    unpainted_ = unpainted;
    return picture;
  }
  if (!makeCurrent()) return {};
  QOpenGLFramebufferObject target(pixels);
  target.bind();
  drawPicture(pixels);
  target.release();
  return target.toImage();
}

void DesktopVideoSurface::uploadNative() {
  timeline_.uploadStarted = std::chrono::steady_clock::now();
  renderer_->upload(*native_.buffer);
  timeline_.uploaded = std::chrono::steady_clock::now();
  uploadDue_ = false;
  unpainted_ = true;
}

void DesktopVideoSurface::notePicture() {
  if (nextPicture_ && nativeFrames_ + fallbackFrames_ > nextPictureBaseline_) {
    auto callback = std::exchange(nextPicture_, nullptr);
    callback();
  }
  if (!reportedReady_) {
    reportedReady_ = true;
    if (onFirstPicture) onFirstPicture();
  }
}

}  // namespace hx
