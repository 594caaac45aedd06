// The video surface and its frame sink on a private Xvfb (OpenGL through
// Mesa's software renderer), driven in this process.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "common/video/desktop_h264_decoder.h"
#include "common/video/desktop_hevc_decoder.h"
#include "remote/viewer/desktop_frame_conversion.h"
#include "remote/viewer/qt/desktop_frame_sink.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

using Format = PixelBuffer::Format;

// A picture of one colour, given as its luma and chroma values.
std::shared_ptr<test::MemoryPicture> solidPicture(Format format, int width, int height, std::uint8_t y,
                                                  std::uint8_t u, std::uint8_t v) {
  auto picture = std::make_shared<test::MemoryPicture>(format, width, height);
  if (format == Format::bgra) {
    auto pixels = picture->writablePlane(0);
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      pixels[i] = u;
      pixels[i + 1] = y;
      pixels[i + 2] = v;
      pixels[i + 3] = 255;
    }
    return picture;
  }
  for (auto& sample : picture->writablePlane(0)) sample = y;
  if (format == Format::nv12) {
    auto chroma = picture->writablePlane(1);
    for (std::size_t i = 0; i + 1 < chroma.size(); i += 2) {
      chroma[i] = u;
      chroma[i + 1] = v;
    }
  } else {
    for (auto& sample : picture->writablePlane(1)) sample = u;
    for (auto& sample : picture->writablePlane(2)) sample = v;
  }
  return picture;
}

// A picture of one colour whose rows are longer than its width, as
// decoders lay them out.
class PaddedPicture final : public PixelBuffer {
 public:
  PaddedPicture(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v)
      : width_(width), height_(height) {
    const int padding = 64;
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? width : (width + 1) / 2;
      const int h = p == 0 ? height : (height + 1) / 2;
      strides_[p] = w + padding;
      planes_[p].assign(static_cast<std::size_t>(strides_[p]) * h, p == 0 ? y : p == 1 ? u : v);
    }
  }
  Format format() const override { return Format::i420; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int planeCount() const override { return 3; }
  std::span<const std::uint8_t> plane(int index) const override { return planes_[index]; }
  int stride(int index) const override { return strides_[index]; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> planes_[3];
  int strides_[3] = {};
};

// Red in limited-range BT.601.
DesktopFrame redFrame(int width, int height, Format format = Format::i420) {
  return DesktopFrame::of(solidPicture(format, width, height, 81, 90, 240), 0);
}

// Each case runs on both ways of drawing: OpenGL with its shader, and the CPU
// converting into the native window's backing store.
class DesktopVideoSurfaceTest : public ::testing::TestWithParam<DesktopVideoSurface::Conversion> {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    surface = new DesktopVideoSurface(window_.get(), GetParam());
    layout->addWidget(surface);
    surface->sizeChanged = [this](int width, int height) { sizes.emplace_back(width, height); };
    surface->onFirstPicture = [this] { ++firstPictures; };
    window_->resize(480, 270);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  std::string statistic(const std::string& key) { return surface->statistics().at(key); }
  std::int64_t shown() {
    return std::stoll(statistic("displayNativeEnqueues")) + std::stoll(statistic("displayFallbackSubmissions"));
  }
  QWidget* fallback() { return surface->findChild<QWidget*>("desktopVideoFallback"); }
  // What the screen shows where the surface lies.
  QImage onScreen() {
    const QPoint at = surface->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), surface->width(), surface->height()).toImage();
  }

  // Gives the frame to the sink and waits until the surface took it and, on
  // the native path, the picture was swapped onto the screen.
  void showFrame(DesktopFrame frame) {
    const std::int64_t before = shown();
    bool pictured = false;
    surface->awaitNextPicture([&] { pictured = true; });
    surface->sink()->renderFrame(std::move(frame));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictured; })) << "shown " << before << " then " << shown();
  }

  std::unique_ptr<QWidget> window_;
  DesktopVideoSurface* surface = nullptr;
  std::vector<std::pair<int, int>> sizes;
  int firstPictures = 0;
};

TEST_P(DesktopVideoSurfaceTest, BeforeAnyFrameEveryStatisticReadsZero) {
  EXPECT_EQ(surface->statistics(), (std::map<std::string, std::string>{{"displayNativeEnqueues", "0"},
                                                                        {"displayFallbackSubmissions", "0"},
                                                                        {"displaySupersededFrames", "0"},
                                                                        {"displayLayerReady", "0"}}));
}

TEST_P(DesktopVideoSurfaceTest, FramesBeforeTheGuiRunsLeaveOnlyTheNewestShown) {
  surface->sink()->renderFrame(DesktopFrame{});  // no frame: changes nothing
  for (const int width : {320, 640, 800}) surface->sink()->renderFrame(redFrame(width, 200));
  ASSERT_TRUE(QTest::qWaitFor([&] { return statistic("displayLayerReady") == "1"; }));
  EXPECT_EQ(shown(), 1);
  EXPECT_EQ(statistic("displayNativeEnqueues"), "1");
  EXPECT_EQ(statistic("displaySupersededFrames"), "2");
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{800, 200}}));
  EXPECT_EQ(firstPictures, 1);
}

TEST_P(DesktopVideoSurfaceTest, FramesTheShaderCannotDrawGoToTheFallbackUntilNativeFramesResume) {
  DesktopFrame turned = redFrame(1920, 1080);
  turned.rotation = 90;
  showFrame(turned);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1080, 1920}}));
  ASSERT_NE(fallback(), nullptr);
  EXPECT_TRUE(fallback()->isVisible());
  EXPECT_EQ(statistic("displayFallbackSubmissions"), "1");

  showFrame(redFrame(1920, 1080));
  EXPECT_EQ(fallback(), nullptr);
  EXPECT_EQ(statistic("displayNativeEnqueues"), "1");
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1080, 1920}, {1920, 1080}}));

  // Which path each kind of frame takes.
  DesktopFrame cropped = redFrame(1920, 1080);
  cropped.crop = DesktopFrame::Crop{0, 0, 960, 540};
  cropped.width = 960;
  cropped.height = 540;
  DesktopFrame wholeCrop = redFrame(1920, 1080, Format::nv12);
  wholeCrop.crop = DesktopFrame::Crop{0, 0, 1920, 1080};
  DesktopFrame scaled = redFrame(1920, 1080);
  scaled.width = 1280;
  scaled.height = 720;
  struct Case {
    const char* name;
    DesktopFrame frame;
    bool native;
  };
  const Case cases[] = {
      {"NV12", redFrame(1920, 1080, Format::nv12), true},
      {"a crop of the whole picture", wholeCrop, true},
      {"32-bit pixels", redFrame(1920, 1080, Format::bgra), false},
      {"cropped", cropped, false},
      {"of another size than its picture", scaled, false},
      {"I420 again", redFrame(1920, 1080), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showFrame(c.frame);
    EXPECT_EQ(fallback() == nullptr, c.native);
  }
  EXPECT_EQ(statistic("displayNativeEnqueues"), "4");
  EXPECT_EQ(statistic("displayFallbackSubmissions"), "4");
  EXPECT_EQ(firstPictures, 1);
}

TEST_P(DesktopVideoSurfaceTest, TheSizeIsReportedOnlyWhenItChanges) {
  for (int i = 0; i < 3; ++i) showFrame(redFrame(640, 360));
  showFrame(redFrame(640, 360, Format::bgra));
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}}));
}

TEST_P(DesktopVideoSurfaceTest, TheNextPictureCallbackFiresOnceAtThePictureAfterItWasSet) {
  for (int i = 0; i < 10; ++i) showFrame(redFrame(320, 180, i % 3 == 0 ? Format::bgra : Format::i420));
  int replaced = 0;
  int fired = 0;
  surface->awaitNextPicture([&] { ++replaced; });
  surface->awaitNextPicture([&] { ++fired; });
  EXPECT_EQ(fired, 0);
  surface->sink()->renderFrame(redFrame(320, 180));
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 1; }));
  EXPECT_EQ(shown(), 11);
  showFrame(redFrame(320, 180));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(firstPictures, 1);
}

TEST_P(DesktopVideoSurfaceTest, ADecodersPictureShowsItsColourScaledToFit) {
  // Green in limited-range BT.601, a 16:9 picture in a 16:9 surface.
  showFrame(DesktopFrame::of(std::make_shared<PaddedPicture>(1920, 1080, 145, 54, 34), 0));
  const QImage picture = surface->grabFramebuffer();
  for (const QPoint at : {QPoint(10, 10), QPoint(surface->width() / 2, surface->height() / 2),
                          QPoint(surface->width() - 10, surface->height() - 10)}) {
    const QColor colour = picture.pixelColor(at);
    EXPECT_LT(colour.red(), 40) << at.x() << "," << at.y();
    EXPECT_GT(colour.green(), 200) << at.x() << "," << at.y();
    EXPECT_LT(colour.blue(), 40) << at.x() << "," << at.y();
  }
}

TEST_P(DesktopVideoSurfaceTest, DecodedPicturesShowAsTheirConversionDoes) {
  for (const char* codec : {"H264", "H265"}) {
    SCOPED_TRACE(codec);
    const auto clip = test::encodedClip(codec, 1920, 1080, 1, 60);
    ASSERT_FALSE(clip.accessUnits.empty());
    std::unique_ptr<DesktopVideoDecoder> decoder;
    if (std::string_view(codec) == "H264") {
      decoder = std::make_unique<DesktopH264Decoder>(nullptr);
    } else {
      decoder = std::make_unique<DesktopHEVCDecoder>(nullptr);
    }
    std::shared_ptr<const PixelBuffer> picture;
    decoder->setCallback([&](const DecodedVideoFrame& frame) { picture = frame.buffer; });
    ASSERT_EQ(decoder->startDecode(1), kVideoCodecOK);
    EncodedImage image;
    image.buffer = clip.accessUnits[0];
    ASSERT_EQ(decoder->decode(image, false, 0), kVideoCodecOK);
    ASSERT_TRUE(picture);
    const DesktopFrame frame = DesktopFrame::of(picture, 0);
    showFrame(frame);
    ASSERT_EQ(fallback(), nullptr);
    const auto expected = argbPicture(frame);
    ASSERT_TRUE(expected);
    const QImage shown = surface->grabFramebuffer();
    const double scale = static_cast<double>(surface->width()) / 1920;
    // The middles of the test pattern's colour bars.
    for (const int x : {120, 400, 680, 960, 1240, 1520, 1800}) {
      const QColor got = shown.pixelColor(static_cast<int>(x * scale), static_cast<int>(300 * scale));
      const auto* want = &expected->pixels[static_cast<std::size_t>((300 * 1920 + x) * 4)];
      EXPECT_NEAR(got.blue(), want[0], 24) << x;
      EXPECT_NEAR(got.green(), want[1], 24) << x;
      EXPECT_NEAR(got.red(), want[2], 24) << x;
    }
  }
}

TEST_P(DesktopVideoSurfaceTest, MovedToAnotherWindowItShowsTheNextFrame) {
  showFrame(redFrame(320, 180));
  QWidget other;
  auto* layout = new QVBoxLayout(&other);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(surface);  // the surface leaves its window: a new context
  other.resize(320, 180);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  // Blue in limited-range BT.601.
  showFrame(DesktopFrame::of(solidPicture(Format::i420, 320, 180, 41, 240, 110), 0));
  const QColor middle = surface->grabFramebuffer().pixelColor(surface->width() / 2, surface->height() / 2);
  EXPECT_LT(middle.red(), 40);
  EXPECT_LT(middle.green(), 40);
  EXPECT_GT(middle.blue(), 200);
}

TEST_P(DesktopVideoSurfaceTest, TheScreenShowsThePictureFittedAsTheViewChangesShape) {
  showFrame(redFrame(320, 180));
  struct Case {
    const char* name;
    QSize window;
    // Where black bars should be, and where the picture.
    std::vector<QPoint> black, red;
  };
  const Case cases[] = {
      {"as wide as the picture", {480, 270}, {}, {{5, 5}, {240, 135}, {474, 264}}},
      {"wider", {600, 200}, {{10, 100}, {589, 100}}, {{300, 100}, {130, 5}, {469, 194}}},
      {"taller", {300, 400}, {{150, 10}, {150, 389}}, {{150, 200}, {5, 120}, {294, 279}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->resize(c.window);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      const QImage shown = onScreen();
      if (shown.size() != c.window) return false;
      bool all = true;
      for (const QPoint at : c.black) all = all && shown.pixelColor(at).value() < 30;
      for (const QPoint at : c.red) {
        const QColor colour = shown.pixelColor(at);
        all = all && colour.red() > 200 && colour.green() < 40 && colour.blue() < 40;
      }
      return all;
    })) << "the middle shows " << onScreen().pixelColor(c.window.width() / 2, c.window.height() / 2).name().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, DesktopVideoSurfaceTest,
                         ::testing::Values(DesktopVideoSurface::Conversion::shader,
                                           DesktopVideoSurface::Conversion::processor),
                         [](const auto& info) {
                           return info.param == DesktopVideoSurface::Conversion::shader ? "Shader" : "Processor";
                         });

}  // namespace
}  // namespace hx
