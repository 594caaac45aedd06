#include "remote/viewer/qt/desktop_video_surface.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>

#include <array>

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

// Whether this process can make an OpenGL context at all (asked once).
bool openGLAvailable() {
  static const bool available = [] {
    QOpenGLContext probe;
    return probe.create();
  }();
  return available;
}

// The largest rectangle of the picture's shape that fits the view, centred.
QRect fitted(QSize picture, QSize view) {
  if (picture.isEmpty() || view.isEmpty()) return {};
  const QSize scaled = picture.scaled(view, Qt::KeepAspectRatio);
  return {QPoint((view.width() - scaled.width()) / 2, (view.height() - scaled.height()) / 2), scaled};
}

}  // namespace

// The textures of the planes and the shader that draws them, in the
// widget's current context.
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

// Draws the picture of frames the native path cannot show, over the surface.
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

DesktopVideoSurface::DesktopVideoSurface(QWidget* parent) : QOpenGLWidget(parent) {
  setObjectName("desktopVideoSurface");
  setAccessibleName("Remote desktop");
  glUsable_ = openGLAvailable();
  connect(this, &QOpenGLWidget::frameSwapped, this, [this] { swapped(); });
}

DesktopVideoSurface::~DesktopVideoSurface() {
  // The base class lets the context go after this part of the surface.
  disconnect(contextLoss_);
  // The GL objects go with the context they were made in.
  if (renderer_ && context()) {
    makeCurrent();
    dropRenderer();
    doneCurrent();
  }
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
  if (!glUsable_ || frame.rotation != 0 || !frame.buffer) return false;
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
  // Uploaded now, while the paint request waits for its turn: the paint
  // then only draws.
  if (renderer_ && context() != nullptr && context()->isValid()) {
    makeCurrent();
    uploadNative();
    doneCurrent();
  }
  update();
  if (fallback_ != nullptr) {
    delete fallback_;
    fallback_ = nullptr;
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

void DesktopVideoSurface::resizeEvent(QResizeEvent* event) {
  QOpenGLWidget::resizeEvent(event);
  if (fallback_ != nullptr) fallback_->setGeometry(rect());
}

void DesktopVideoSurface::initializeGL() {
  // A context made for a new window (the surface was moved): the old one's
  // objects go with it, and the last picture is uploaded again.
  renderer_ = std::make_unique<Renderer>();
  if (!renderer_->build()) {
    surfaceLog.error("the video shader does not build: " + renderer_->program.log().toStdString());
    renderer_.reset();
    glUsable_ = false;
    return;
  }
  contextLoss_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
    makeCurrent();
    dropRenderer();
    doneCurrent();
    uploadDue_ = native_.buffer != nullptr;
    // Its textures went with the context: ready once a new one shows a frame.
    layerReady_ = false;
  });
  uploadDue_ = native_.buffer != nullptr;
}

void DesktopVideoSurface::dropRenderer() {
  if (!renderer_) return;
  renderer_->dropTextures();
  renderer_.reset();
}

void DesktopVideoSurface::paintGL() {
  timeline_.paintStarted = std::chrono::steady_clock::now();
  auto* gl = context()->functions();
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (!renderer_ || !native_.buffer) return;
  if (uploadDue_) uploadNative();
  // The picture counts as shown at the swap after its first paint.
  uploadedThisPaint_ = std::exchange(unpainted_, false) || uploadedThisPaint_;
  const qreal scale = devicePixelRatioF();
  const QRect area = fitted(QSize(native_.width, native_.height), size() * scale);
  gl->glViewport(area.x(), static_cast<int>(height() * scale) - area.bottom() - 1, area.width(), area.height());
  renderer_->draw(native_.buffer->format() == PixelBuffer::Format::nv12);
  timeline_.drawn = std::chrono::steady_clock::now();
}

void DesktopVideoSurface::uploadNative() {
  timeline_.uploadStarted = std::chrono::steady_clock::now();
  renderer_->upload(*native_.buffer);
  timeline_.uploaded = std::chrono::steady_clock::now();
  uploadDue_ = false;
  unpainted_ = true;
}

void DesktopVideoSurface::swapped() {
  if (!uploadedThisPaint_) return;
  uploadedThisPaint_ = false;
  timeline_.swapped = std::chrono::steady_clock::now();
  layerReady_ = true;
  if (!reportedReady_ || nextPicture_) notePicture();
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
