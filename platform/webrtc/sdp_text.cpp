#include "platform/webrtc/sdp_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace hx::webrtc::sdp {
namespace {

// Calls `fn(line)` for every line without its CR LF or LF.
template <class F>
void forEachLine(std::string_view sdp, F fn) {
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    sdp.remove_prefix(end + 1);
  }
}

// The lines of the media section at `index`, m= line first.
std::vector<std::string_view> mediaSection(std::string_view sdp, int index) {
  std::vector<std::string_view> lines;
  int current = -1;
  forEachLine(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) ++current;
    if (current == index) lines.push_back(line);
    return current <= index;
  });
  return lines;
}

// The description with each line (without its ending) passed through
// `rewrite`; endings stay as they were.
template <class F>
std::string rewritingLines(std::string_view sdp, F rewrite) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    const std::string_view whole =
        sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    std::string_view line = whole;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    out.append(rewrite(line)).append(whole.substr(line.size()));
    sdp.remove_prefix(whole.size());
  }
  return out;
}

}  // namespace

std::string replacingIceCredentials(std::string_view sdp, std::string_view ufrag,
                                    std::string_view pwd) {
  return rewritingLines(sdp, [&](std::string_view line) {
    if (line.starts_with("a=ice-ufrag:")) return "a=ice-ufrag:" + std::string(ufrag);
    if (line.starts_with("a=ice-pwd:")) return "a=ice-pwd:" + std::string(pwd);
    return std::string(line);
  });
}

std::optional<std::string> iceUfrag(std::string_view sdp) {
  std::optional<std::string> ufrag;
  forEachLine(sdp, [&](std::string_view line) {
    if (!line.starts_with("a=ice-ufrag:")) return true;
    ufrag = std::string(line.substr(12));
    return false;
  });
  return ufrag;
}

std::optional<std::string> mediaMid(std::string_view sdp, int mlineIndex) {
  for (const std::string_view line : mediaSection(sdp, mlineIndex)) {
    if (line.starts_with("a=mid:")) return std::string(line.substr(6));
  }
  return std::nullopt;
}

std::vector<int> mediaPayloadTypes(std::string_view sdp, int mlineIndex) {
  std::vector<int> types;
  const auto section = mediaSection(sdp, mlineIndex);
  if (section.empty()) return types;
  // m=<media> <port> <proto> <fmt> ...
  std::string_view rest = section.front();
  for (int field = 0; !rest.empty(); ++field) {
    const auto space = rest.find(' ');
    const std::string_view token = rest.substr(0, space);
    if (field >= 3) {
      int value = 0;
      const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (error == std::errc() && end == token.data() + token.size()) types.push_back(value);
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return types;
}

std::vector<int> audioMediaIndexes(std::string_view sdp) {
  std::vector<int> indexes;
  int current = -1;
  forEachLine(sdp, [&](std::string_view line) {
    if (!line.starts_with("m=")) return true;
    ++current;
    if (line.starts_with("m=audio ")) indexes.push_back(current);
    return true;
  });
  return indexes;
}

std::optional<int> opusPayloadType(std::string_view sdp, int mlineIndex) {
  const auto section = mediaSection(sdp, mlineIndex);
  std::vector<int> opus;
  for (const std::string_view line : section) {
    if (!line.starts_with("a=rtpmap:")) continue;
    const std::string_view rest = line.substr(9);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    int type = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + space, type);
    if (error != std::errc() || end != rest.data() + space) continue;
    std::string encoding(rest.substr(space + 1));
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (encoding.starts_with("opus/48000")) opus.push_back(type);
  }
  for (const int type : mediaPayloadTypes(sdp, mlineIndex)) {
    if (std::find(opus.begin(), opus.end(), type) != opus.end()) return type;
  }
  return std::nullopt;
}

std::string renamingTrack(std::string_view sdp, std::string_view from, std::string_view to) {
  return rewritingLines(sdp, [&](std::string_view line) {
    const bool msid = line.starts_with("a=msid:") ||
                      (line.starts_with("a=ssrc:") && line.find(" msid:") != std::string_view::npos);
    const auto space = line.rfind(' ');
    if (msid && space != std::string_view::npos && line.substr(space + 1) == from)
      return std::string(line.substr(0, space + 1)).append(to);
    return std::string(line);
  });
}

std::optional<std::string> stunServerUrl(const std::vector<IceServer>& servers) {
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (!url.starts_with("stun:")) continue;
      std::string_view address = std::string_view(url).substr(5);
      address = address.substr(0, address.find('?'));
      if (address.starts_with("//")) address.remove_prefix(2);
      if (address.empty()) continue;
      std::string result = "stun://" + std::string(address);
      // webrtcbin wants the port spelled out.
      const bool bracketed = address.front() == '[';
      const auto close = bracketed ? address.find(']') : std::string_view::npos;
      const bool hasPort = bracketed ? (close != std::string_view::npos &&
                                        close + 1 < address.size() && address[close + 1] == ':')
                                     : address.find(':') != std::string_view::npos;
      if (!hasPort) result += ":3478";
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace hx::webrtc::sdp
