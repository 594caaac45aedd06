#include "tests/support/encoded_video_clip.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

// NAL unit type of the unit whose header starts at `header`.
int nalType(bool h265, std::uint8_t header) { return h265 ? (header >> 1) & 0x3f : header & 0x1f; }

// The moving test pattern encoded by ffmpeg with `encoder` (its codec and
// container options), as the bytes of the file it wrote; nothing (and a
// failure of the calling test) when ffmpeg could not.
std::optional<std::string> encodedFile(const std::string& codec, const std::string& encoder, int width, int height,
                                       int frames, int keyInterval) {
  TempFolder dir;
  const auto file = dir / "clip";
  int status = 0;
  runCommand("ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                 std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                 " -pix_fmt yuv420p -g " + std::to_string(keyInterval) + " " + encoder + " '" + file.string() +
                 "' 2>&1",
             &status);
  EXPECT_EQ(status, 0) << "ffmpeg could not make the " << codec << " clip";
  if (status != 0) return std::nullopt;
  return readFile(file);
}

// AV1 as libaom writes it for real time, cut into temporal units at their
// delimiters; a unit with a sequence header is a key frame.
void cutAv1(const std::string& data, EncodedClip& clip) {
  std::size_t at = 0;
  while (at < data.size()) {
    const auto header = static_cast<std::uint8_t>(data[at]);
    const int type = (header >> 3) & 0x0f;
    std::size_t next = at + ((header & 0x04) != 0 ? 2 : 1);
    std::size_t size = 0;
    for (int shift = 0; next < data.size(); shift += 7) {
      const auto byte = static_cast<std::uint8_t>(data[next++]);
      size |= std::size_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (type == 2) {
      clip.accessUnits.emplace_back();
      clip.keyFrames.push_back(false);
    }
    if (clip.accessUnits.empty() || next + size > data.size()) break;
    if (type == 1) clip.keyFrames.back() = true;
    clip.accessUnits.back().insert(clip.accessUnits.back().end(), data.begin() + std::ptrdiff_t(at),
                                   data.begin() + std::ptrdiff_t(next + size));
    at = next + size;
  }
}

// VP9 as libvpx writes it for real time, one frame per IVF record: a 32-byte
// file header, then per frame a 4-byte little-endian size and an 8-byte time
// stamp before the frame itself. A frame whose header names no inter frame
// is a key frame.
void cutVp9(const std::string& data, EncodedClip& clip) {
  std::size_t at = 32;
  while (at + 12 <= data.size()) {
    std::size_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    at += 12;
    if (size == 0 || at + size > data.size()) break;
    clip.accessUnits.emplace_back(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + size));
    // frame_marker (2 bits), profile (2), show_existing_frame, frame_type (0: key).
    clip.keyFrames.push_back((static_cast<std::uint8_t>(data[at]) & 0x04) == 0);
    at += size;
  }
}

// H.264 or H.265 cut at the access unit delimiter that opens every picture.
void cutAnnexB(bool h265, const std::string& data, EncodedClip& clip) {
  const int delimiter = h265 ? 35 : 9;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 &&
        nalType(h265, static_cast<std::uint8_t>(data[i + 4])) == delimiter) {
      starts.push_back(i);
    }
  }
  starts.push_back(data.size());
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const std::string_view unit(data.data() + starts[k], starts[k + 1] - starts[k]);
    bool key = false;
    for (std::size_t i = 0; i + 3 < unit.size() && !key; ++i) {
      if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
      const int type = nalType(h265, static_cast<std::uint8_t>(unit[i + 3]));
      key = h265 ? (type == 19 || type == 20) : type == 5;  // IDR pictures
    }
    clip.accessUnits.emplace_back(unit.begin(), unit.end());
    clip.keyFrames.push_back(key);
  }
}

}  // namespace

EncodedClip encodedClip(const std::string& codec, int width, int height, int frames,
                        int keyInterval) {
  EncodedClip clip;
  clip.width = width;
  clip.height = height;
  const bool h265 = codec == "H265";
  // Access unit delimiters in front of every picture for the Annex-B codecs:
  // the cut points.
  const std::string encoder =
      codec == "AV1"   ? "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -f obu"
      : codec == "VP9" ? "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -lag-in-frames 0 -f ivf"
      : h265           ? "-c:v libx265 -x265-params aud=1:repeat-headers=1:bframes=0:log-level=error -f hevc"
                       : "-c:v libx264 -profile:v high -bf 0 -x264-params aud=1:repeat-headers=1 -f h264";
  const auto data = encodedFile(codec, encoder, width, height, frames, keyInterval);
  if (!data) return clip;
  if (codec == "AV1") {
    cutAv1(*data, clip);
  } else if (codec == "VP9") {
    cutVp9(*data, clip);
  } else {
    cutAnnexB(h265, *data, clip);
  }
  return clip;
}

}  // namespace hx::test
