#include "platform/image/image_conversion.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/heic_picture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

struct Rgb {
  int r, g, b;
};

// The picture: 64 wide and 32 high, its left half red, its right half blue.
constexpr int patternWidth = 64;
constexpr int patternHeight = 32;
constexpr Rgb red{230, 20, 20};
constexpr Rgb blue{20, 20, 230};

std::vector<std::uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writePatternHeic(const fs::path& path, heif_orientation orientation) {
  test::writeHeicPicture(path, patternWidth, patternHeight, {230, 20, 20}, {20, 20, 230}, orientation);
}

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  Rgb at(int x, int y) const {
    const std::uint8_t* pixel = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {pixel[0], pixel[1], pixel[2]};
  }
};

DecodedJpeg decodeJpeg(const fs::path& path) {
  std::vector<std::uint8_t> bytes = readAll(path);
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  DecodedJpeg decoded;
  decoded.width = static_cast<int>(info.output_width);
  decoded.height = static_cast<int>(info.output_height);
  decoded.rgb.resize(static_cast<std::size_t>(decoded.width) * static_cast<std::size_t>(decoded.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = decoded.rgb.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(decoded.width) * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return decoded;
}

void expectColour(const DecodedJpeg& picture, int x, int y, Rgb expected) {
  const Rgb actual = picture.at(x, y);
  constexpr int tolerance = 24;
  EXPECT_NEAR(actual.r, expected.r, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << "at " << x << "," << y;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class ImageConversionTest : public testing::Test {
 protected:
  test::TempFolder folder;
};

TEST_F(ImageConversionTest, HeicBecomesARotatedJpegCopyBesideIt) {
  const fs::path source = folder / "IMG_0001.HEIC";
  writePatternHeic(source, heif_orientation_rotate_90_cw);
  const std::vector<std::uint8_t> original = readAll(source);

  const fs::path copy = ImageConversion::convertedImagePath(source);

  EXPECT_EQ(copy.parent_path(), folder.path());
  EXPECT_TRUE(std::regex_match(copy.filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg")))
      << copy;
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"IMG_0001.HEIC", copy.filename().string()}));
  EXPECT_EQ(readAll(source), original);
  // Turned a quarter clockwise, the left (red) half is on top.
  const DecodedJpeg picture = decodeJpeg(copy);
  ASSERT_EQ(picture.width, patternHeight);
  ASSERT_EQ(picture.height, patternWidth);
  expectColour(picture, patternHeight / 2, patternWidth / 4, red);
  expectColour(picture, patternHeight / 2, patternWidth * 3 / 4, blue);
}

TEST_F(ImageConversionTest, EachConversionWritesANewCopy) {
  const fs::path source = folder / "photo.heif";
  writePatternHeic(source, heif_orientation_normal);
  const std::string first = ImageConversion::convertedImagePath(source);
  const std::string second = ImageConversion::convertedImagePath(source);
  EXPECT_NE(first, source.string());
  EXPECT_NE(second, source.string());
  EXPECT_NE(first, second);
  EXPECT_EQ(namesIn(folder.path()).size(), 3u);
  const DecodedJpeg picture = decodeJpeg(first);
  EXPECT_EQ(picture.width, patternWidth);
  EXPECT_EQ(picture.height, patternHeight);
  expectColour(picture, patternWidth / 4, patternHeight / 2, red);
}

// Files that come back as they are, with nothing written beside them.
TEST_F(ImageConversionTest, OtherFilesComeBackUnchanged) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> content;
  } cases[] = {
      {"photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0}},
      {"screen.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"scan.tiff", {'I', 'I', 42, 0}},
      {"no-extension", {1, 2, 3}},
      {"fake.heic", {'n', 'o', 't', ' ', 'H', 'E', 'I', 'F'}},
      {"empty.heif", {}},
  };
  for (const auto& c : cases) writeAll(folder / c.name, c.content);
  const std::set<std::string> before = namesIn(folder.path());
  for (const auto& c : cases) {
    EXPECT_EQ(ImageConversion::convertedImagePath(folder / c.name), (folder / c.name).string()) << c.name;
  }
  EXPECT_EQ(namesIn(folder.path()), before);
  EXPECT_EQ(ImageConversion::convertedImagePath(folder / "missing.heic"), (folder / "missing.heic").string());
}

// A header claiming 20000 x 20000 (400 megapixels) is not decoded at all.
TEST_F(ImageConversionTest, OversizedHeaderIsPassedOnUndecoded) {
  const fs::path source = folder / "huge.heic";
  writePatternHeic(source, heif_orientation_normal);
  std::vector<std::uint8_t> bytes = readAll(source);
  // Every "ispe" box (the picture's and, where libheif wraps it in a grid,
  // its tile's): version and flags (4 bytes), then width and height,
  // big-endian.
  const std::string box = "ispe";
  const std::uint8_t big[] = {0x00, 0x00, 0x4E, 0x20, 0x00, 0x00, 0x4E, 0x20};
  int patched = 0;
  for (auto at = std::search(bytes.begin(), bytes.end(), box.begin(), box.end()); at != bytes.end();
       at = std::search(at + 1, bytes.end(), box.begin(), box.end())) {
    ASSERT_LE(at + 16, bytes.end());
    std::copy(std::begin(big), std::end(big), at + 8);
    ++patched;
  }
  ASSERT_GT(patched, 0);
  writeAll(source, bytes);

  EXPECT_EQ(ImageConversion::convertedImagePath(source), source.string());
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"huge.heic"}));
}

// Root writes into a folder whatever its mode, so the folder is made
// read-only by a read-only bind mount in a mount namespace of a child.
TEST_F(ImageConversionTest, ReadOnlyFolderGivesTheSourcePath) {
  const fs::path source = folder / "photo.heic";
  writePatternHeic(source, heif_orientation_normal);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);
    EXPECT_EQ(ImageConversion::convertedImagePath(source), source.string());
    ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
  } else {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char* dir = folder.path().c_str();
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        _exit(2);
      }
      _exit(ImageConversion::convertedImagePath(source) == source.string() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for a read-only folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.heic"}));
}

}  // namespace
}  // namespace hx
