#include "platform/capture/nv12_conversion.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace hx::capture {

Placement fitInto(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                  bool preserveAspectRatio) {
  if (!preserveAspectRatio || sourceWidth <= 0 || sourceHeight <= 0) {
    return {0, 0, targetWidth, targetHeight};
  }
  const double scale = std::min(static_cast<double>(targetWidth) / sourceWidth,
                                static_cast<double>(targetHeight) / sourceHeight);
  const int width =
      std::clamp(static_cast<int>(std::lround(sourceWidth * scale)) & ~1, 2, targetWidth);
  const int height =
      std::clamp(static_cast<int>(std::lround(sourceHeight * scale)) & ~1, 2, targetHeight);
  return {((targetWidth - width) / 2) & ~1, ((targetHeight - height) / 2) & ~1, width, height};
}

void convertToNv12(const std::uint8_t* bgrx, int stride, int width, int height, CapturedImage& out,
                   const Placement& area, std::vector<std::uint8_t>& scratch) {
  const bool whole = area == Placement{0, 0, out.width(), out.height()};
  if (!whole) out.fillBlack(0, 0, out.width(), out.height());
  if (area.width < 2 || area.height < 2 || width <= 0 || height <= 0) return;
  const std::uint8_t* source = bgrx;
  int sourceStride = stride;
  if (width != area.width || height != area.height) {
    scratch.resize(static_cast<std::size_t>(area.width) * area.height * 4);
    // Box filtering keeps thin lines and small text legible when a large
    // screen shrinks; bilinear is enough to enlarge.
    const bool shrinking = area.width < width || area.height < height;
    libyuv::ARGBScale(bgrx, stride, width, height, scratch.data(), area.width * 4, area.width,
                      area.height, shrinking ? libyuv::kFilterBox : libyuv::kFilterBilinear);
    source = scratch.data();
    sourceStride = area.width * 4;
  }
  auto luma = out.plane(0);
  auto chroma = out.plane(1);
  const int lumaStride = out.stride(0);
  const int chromaStride = out.stride(1);
  libyuv::ARGBToNV12(
      source, sourceStride, luma.data() + static_cast<std::size_t>(area.y) * lumaStride + area.x,
      lumaStride, chroma.data() + static_cast<std::size_t>(area.y / 2) * chromaStride + area.x,
      chromaStride, area.width, area.height);
}

}  // namespace hx::capture
