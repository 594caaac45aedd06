#include "common/video/desktop_h264_encoder.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/video/annex_b.h"

namespace hx {
namespace {

// The compression session's profile for an entry's "profile-level-id"
// (hexadecimal, so either letter case).
std::optional<std::string> profileOf(const webrtc::VideoCodec& codec) {
  const auto entry = codec.parameters.find("profile-level-id");
  if (entry == codec.parameters.end()) return std::nullopt;
  std::string id = entry->second;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (id == "640c34") return std::string(video::profileH264ConstrainedHigh52);
  if (id == "42e034") return std::string(video::profileH264ConstrainedBaseline52);
  return std::nullopt;
}

}  // namespace

DesktopH264Encoder::DesktopH264Encoder(webrtc::VideoCodec codec,
                                       std::shared_ptr<DesktopCodecFailureRelay> refreshes,
                                       video::SessionFactory sessions, Clock clock)
    : DesktopSessionVideoEncoder(std::move(codec), std::move(refreshes), std::move(sessions),
                                 std::move(clock)) {}

DesktopH264Encoder::~DesktopH264Encoder() { release(); }

std::optional<DesktopSessionVideoEncoder::SessionOpening> DesktopH264Encoder::sessionOpening()
    const {
  const std::optional<std::string> profile = profileOf(codec());
  if (!profile) return std::nullopt;
  return SessionOpening{video::Codec::h264, {{video::Property::profileLevel, *profile}}};
}

bool DesktopH264Encoder::writeImage(const video::EncodedSample& sample, bool key,
                                    Bytes& buffer) const {
  if (key) {
    // SPS and PPS in front of the IDR, so a viewer can start here.
    if (sample.format->parameterSets.size() < 2) return false;
    for (const Bytes& set : sample.format->parameterSets) {
      buffer.insert(buffer.end(), {0, 0, 0, 1});
      buffer.insert(buffer.end(), set.begin(), set.end());
    }
  }
  return appendAnnexB(sample.data, buffer);
}

}  // namespace hx
