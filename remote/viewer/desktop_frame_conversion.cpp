#include "remote/viewer/desktop_frame_conversion.h"

#include <libyuv.h>

namespace hx {
namespace {

libyuv::RotationMode rotationMode(int degrees) {
  switch (degrees) {
    case 90: return libyuv::kRotate90;
    case 180: return libyuv::kRotate180;
    case 270: return libyuv::kRotate270;
    default: return libyuv::kRotate0;
  }
}

// The first byte of the shown part of plane `index`, whose samples cover
// `step` pixels each way and are `bytes` wide.
const std::uint8_t* planeAt(const PixelBuffer& buffer, int index, const DesktopFrame::Crop& crop,
                            int step, int bytes) {
  return buffer.plane(index).data() + static_cast<std::ptrdiff_t>(crop.y / step) * buffer.stride(index) +
         static_cast<std::ptrdiff_t>(crop.x / step) * bytes;
}

}  // namespace

std::optional<ArgbPicture> argbPicture(const DesktopFrame& frame) {
  if (!frame.buffer) return std::nullopt;
  if (frame.rotation != 0 && frame.rotation != 90 && frame.rotation != 180 && frame.rotation != 270) {
    return std::nullopt;
  }
  const PixelBuffer& buffer = *frame.buffer;
  const DesktopFrame::Crop crop = frame.crop.value_or(DesktopFrame::Crop{0, 0, buffer.width(), buffer.height()});
  if (crop.x < 0 || crop.y < 0 || crop.width <= 0 || crop.height <= 0 || crop.x + crop.width > buffer.width() ||
      crop.y + crop.height > buffer.height()) {
    return std::nullopt;
  }
  // The shown part, unturned, then turned into the result.
  std::vector<std::uint8_t> upright(static_cast<std::size_t>(crop.width) * crop.height * 4);
  const int uprightStride = crop.width * 4;
  int converted = -1;
  switch (buffer.format()) {
    case PixelBuffer::Format::i420:
      converted = libyuv::I420ToARGB(planeAt(buffer, 0, crop, 1, 1), buffer.stride(0), planeAt(buffer, 1, crop, 2, 1),
                                     buffer.stride(1), planeAt(buffer, 2, crop, 2, 1), buffer.stride(2),
                                     upright.data(), uprightStride, crop.width, crop.height);
      break;
    case PixelBuffer::Format::nv12:
      converted = libyuv::NV12ToARGB(planeAt(buffer, 0, crop, 1, 1), buffer.stride(0), planeAt(buffer, 1, crop, 2, 2),
                                     buffer.stride(1), upright.data(), uprightStride, crop.width, crop.height);
      break;
    case PixelBuffer::Format::bgra:
      converted = libyuv::ARGBCopy(planeAt(buffer, 0, crop, 1, 4), buffer.stride(0), upright.data(), uprightStride,
                                   crop.width, crop.height);
      break;
  }
  if (converted != 0) return std::nullopt;
  const bool quarter = frame.rotation == 90 || frame.rotation == 270;
  ArgbPicture picture;
  picture.width = quarter ? crop.height : crop.width;
  picture.height = quarter ? crop.width : crop.height;
  if (frame.rotation == 0) {
    picture.pixels = std::move(upright);
    return picture;
  }
  picture.pixels.resize(upright.size());
  if (libyuv::ARGBRotate(upright.data(), uprightStride, picture.pixels.data(), picture.width * 4, crop.width,
                         crop.height, rotationMode(frame.rotation)) != 0) {
    return std::nullopt;
  }
  return picture;
}

}  // namespace hx
