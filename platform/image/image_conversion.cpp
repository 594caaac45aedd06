#include "platform/image/image_conversion.h"

#include <libheif/heif.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/posix_file.h"
#include "core/codec/uuid.h"

namespace hx::ImageConversion {
namespace {

// Mode of the copy: the same as a file saved from a download.
constexpr mode_t copyMode = 0644;

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleFree {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageFree {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// The pixels of a decoded picture: 8-bit RGB rows, `stride` bytes apart.
struct RgbPicture {
  std::unique_ptr<heif_image, ImageFree> image;
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

bool isHeifExtension(const std::filesystem::path& source) {
  std::string extension = source.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".heic" || extension == ".heif";
}

// Reads the file's boxes, checks the primary picture's size from its header,
// and only then decodes it, with the file's rotation, mirroring and crop.
std::optional<RgbPicture> decodePrimary(const std::filesystem::path& source) {
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) return std::nullopt;
  if (heif_context_read_from_file(context.get(), source.c_str(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image_handle, HandleFree> handle(rawHandle);
  // The stored size and the displayed one hold the same number of pixels
  // unless a crop makes the latter smaller: the stored one is what decoding
  // costs.
  const auto storedWidth = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_ispe_width(handle.get())));
  const auto storedHeight = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_ispe_height(handle.get())));
  if (storedWidth == 0 || storedHeight == 0 || storedWidth * storedHeight > maximumPixels) return std::nullopt;

  std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(heif_decoding_options_alloc());
  if (!options) return std::nullopt;
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 1;
  heif_image* rawImage = nullptr;
  // Interleaved RGB without alpha: a transparent area comes out as its colour.
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get())
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  RgbPicture picture;
  picture.image.reset(rawImage);
  picture.width = heif_image_get_width(rawImage, heif_channel_interleaved);
  picture.height = heif_image_get_height(rawImage, heif_channel_interleaved);
  picture.pixels = heif_image_get_plane_readonly(rawImage, heif_channel_interleaved, &picture.stride);
  if (picture.pixels == nullptr || picture.width <= 0 || picture.height <= 0) return std::nullopt;
  return picture;
}

// libjpeg reports a fatal error by calling error_exit, which by default ends
// the process; ours jumps back to the encoder instead.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void jumpOnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

// Encodes with libjpeg into memory it allocates; false on any error. Only
// plain C values live in this function, so the long jump skips no destructor.
bool encodeJpegInto(const RgbPicture& picture, unsigned char** output, unsigned long* size) {
  jpeg_compress_struct info{};
  JpegErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jumpOnJpegError;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, output, size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, jpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(picture.pixels + static_cast<std::ptrdiff_t>(info.next_scanline) * picture.stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

std::optional<Bytes> encodeJpeg(const RgbPicture& picture) {
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const bool encoded = encodeJpegInto(picture, &output, &size);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(output, &std::free);
  if (!encoded || output == nullptr || size == 0) return std::nullopt;
  return Bytes(output, output + size);
}

// libheif keeps its decoder plug-ins registered for the life of the process.
void initialiseLibheifOnce() {
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;
}

}  // namespace

std::string convertedImagePath(const std::filesystem::path& source) {
  if (!isHeifExtension(source)) return source.string();
  initialiseLibheifOnce();
  const std::optional<RgbPicture> picture = decodePrimary(source);
  if (!picture) return source.string();
  const std::optional<Bytes> jpeg = encodeJpeg(*picture);
  if (!jpeg) return source.string();
  const std::filesystem::path folder = source.has_parent_path() ? source.parent_path() : std::filesystem::path(".");
  const std::string name = Uuid::random().toString() + ".jpg";
  try {
    Folder::open(folder).replace(name, *jpeg, copyMode);
  } catch (const FileError&) {
    return source.string();
  }
  return (folder / name).string();
}

}  // namespace hx::ImageConversion
