#pragma once

// Short encoded test clips, made by ffmpeg (libx264, libx265, libvpx-vp9,
// libaom) at test time:
// a moving test pattern cut into access units, one picture each, parameter
// sets in front of every key frame, no B-frames.

#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace hx::test {

struct EncodedClip {
  std::vector<Bytes> accessUnits;
  // Which access units are key frames (IDR).
  std::vector<bool> keyFrames;
  int width = 0;
  int height = 0;
};

// `codec` is "H264", "H265" (Annex-B access units), "VP9" (frames) or "AV1"
// (temporal units of OBUs); `keyInterval` frames between key frames.
// Fails the calling test when ffmpeg cannot make the clip.
EncodedClip encodedClip(const std::string& codec, int width, int height, int frames,
                        int keyInterval = 60);

}  // namespace hx::test
