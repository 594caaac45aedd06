#pragma once

// Writes real HEIC files with libheif's own HEVC encoder, for tests of what
// the host does with the photos a phone sends. A test program that includes
// this links libheif itself (pkg-config libheif).

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdint>
#include <filesystem>

namespace hx::test {

struct HeicColour {
  std::uint8_t r, g, b;
};

// A `width` x `height` picture whose left half is `left` and right half
// `right`, stored with `orientation` (written as irot/imir boxes).
inline void writeHeicPicture(const std::filesystem::path& path, int width, int height, HeicColour left,
                             HeicColour right, heif_orientation orientation = heif_orientation_normal) {
  heif_image* image = nullptr;
  ASSERT_EQ(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code,
            heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code, heif_error_Ok);
  int stride = 0;
  std::uint8_t* pixels = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const HeicColour colour = x < width / 2 ? left : right;
      std::uint8_t* pixel = pixels + y * stride + x * 3;
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
    }
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok)
      << "libheif has no HEVC encoder";
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, options, nullptr);
  const heif_error written = heif_context_write_to_file(context, path.c_str());
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_context_free(context);
  heif_image_release(image);
  ASSERT_EQ(encoded.code, heif_error_Ok);
  ASSERT_EQ(written.code, heif_error_Ok);
}

}  // namespace hx::test
