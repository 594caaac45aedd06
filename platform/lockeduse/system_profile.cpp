#include "platform/lockeduse/system_profile.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/posix_file.h"

namespace hx::lockeduse {
namespace {

// The value of `key` in os-release text: KEY=value lines, the value
// possibly quoted, with backslash escapes inside quotes.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::nullopt;
}

struct Identity {
  std::uint32_t vendor = 0;
  std::uint32_t model = 0;
};

// The manufacturer id (bytes 8-9, big-endian) and product code (bytes
// 10-11, little-endian) of a base EDID block.
Identity identityOf(const std::vector<std::uint8_t>& edid) {
  static constexpr std::array<std::uint8_t, 8> header{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin())) return {};
  return {std::uint32_t(edid[8]) << 8 | edid[9], std::uint32_t(edid[11]) << 8 | edid[10]};
}

bool builtIn(const std::string& output) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (output.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string osBuild(std::string_view osRelease, std::string_view kernelRelease) {
  std::string out = osReleaseValue(osRelease, "ID").value_or("linux");
  if (out.empty()) out = "linux";
  if (auto version = osReleaseValue(osRelease, "VERSION_ID"); version && !version->empty()) out += " " + *version;
  return out + " " + std::string(kernelRelease);
}

std::string osBuild() {
  utsname name{};
  if (uname(&name) != 0) return {};
  const auto osRelease = readWholeFile("/etc/os-release");
  return osBuild(osRelease ? *osRelease : readWholeFile("/usr/lib/os-release").value_or(""), name.release);
}

std::string displayProfile(display::DisplayServer& server) {
  std::vector<std::string> texts;
  try {
    const auto layout = server.layout();
    std::vector<const display::CrtcState*> lit;
    for (const auto& crtc : layout.crtcs) {
      if (crtc.mode != 0 && !crtc.outputs.empty()) lit.push_back(&crtc);
    }
    for (const auto* crtc : lit) {
      const bool sharedArea = std::any_of(lit.begin(), lit.end(), [&](const display::CrtcState* other) {
        return other != crtc && other->x == crtc->x && other->y == crtc->y && other->width == crtc->width &&
               other->height == crtc->height;
      });
      const bool mirrored = crtc->outputs.size() > 1 || sharedArea;
      for (const auto outputId : crtc->outputs) {
        const auto output = std::find_if(layout.outputs.begin(), layout.outputs.end(),
                                         [&](const display::OutputState& o) { return o.id == outputId; });
        if (output == layout.outputs.end() || !output->connected) continue;
        const Identity id = identityOf(server.edid(outputId));
        texts.push_back(std::to_string(id.vendor) + ":" + std::to_string(id.model) + ":" +
                        std::to_string(crtc->width) + "x" + std::to_string(crtc->height) + ":" +
                        (builtIn(output->name) ? "1" : "0") + ":" + (mirrored ? "1" : "0"));
      }
    }
  } catch (const display::DisplayServerError&) {
    return "unknown";
  }
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ",";
    out += text;
  }
  return out;
}

}  // namespace hx::lockeduse
