#include <png.h>

#include <algorithm>
#include <csetjmp>

#include "platform/cursor/cursor_source.h"

namespace hx::cursor {

namespace {

// XFixes gives colour premultiplied by alpha; PNG stores it straight.
void unpremultiply(std::uint32_t argb, std::uint8_t* rgba) {
  const std::uint32_t a = argb >> 24;
  const auto straight = [a](std::uint32_t c) -> std::uint8_t {
    if (a == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
  };
  rgba[0] = straight((argb >> 16) & 0xFF);
  rgba[1] = straight((argb >> 8) & 0xFF);
  rgba[2] = straight(argb & 0xFF);
  rgba[3] = static_cast<std::uint8_t>(a);
}

void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; nothing with a destructor may live
// between setjmp and the calls that can fail, so the rows are made first.
bool writePNG(const CursorImage& image, const std::vector<std::uint8_t>& rgba, Bytes& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_const_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = rgba.data() + std::size_t(y) * image.width * 4;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendToBytes, flushNothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), image.height);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<Bytes> cursorPNG(const CursorImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.argbPremultiplied.size() != std::size_t(image.width) * image.height) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgba(image.argbPremultiplied.size() * 4);
  for (std::size_t i = 0; i < image.argbPremultiplied.size(); ++i) unpremultiply(image.argbPremultiplied[i], &rgba[i * 4]);
  Bytes out;
  if (!writePNG(image, rgba, out)) return std::nullopt;
  return out;
}

}  // namespace hx::cursor
