#include "platform/webrtc/webrtcbin_stats.h"

#include <cctype>
#include <map>
#include <set>

#include "core/codec/json_codec.h"

namespace hx::webrtc {
namespace {

using Values = DesktopRTCStatistic::Values;

// Nested structures webrtcbin adds for its own debugging; the figures taken
// from them are copied out first.
constexpr std::string_view kSourceStats = "gst-rtpsource-stats";
constexpr std::string_view kJitterBufferStats = "gst-rtpjitterbuffer-stats";

const Json* member(const DesktopRTCStatistic& raw, std::string_view key) {
  const auto it = raw.values.find(key);
  return it == raw.values.end() ? nullptr : &it->second;
}

std::optional<double> nestedNumber(const DesktopRTCStatistic& raw, std::string_view structure,
                                   const char* key) {
  const Json* nested = member(raw, structure);
  if (nested == nullptr || !nested->is_object()) return std::nullopt;
  const auto it = nested->find(key);
  if (it == nested->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> textOf(const Values& values, std::string_view key) {
  const auto it = values.find(key);
  if (it == values.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// webrtcbin 1.22 files each candidate under the right id ("ice-candidate-
// local_...") but with the other end's type; the id is the reliable half.
std::string candidateType(const DesktopRTCStatistic& raw) {
  if (raw.id.starts_with("ice-candidate-local")) return "local-candidate";
  if (raw.id.starts_with("ice-candidate-remote")) return "remote-candidate";
  return raw.type;
}

// "96 profile-id=1;..." -> "profile-id=1;...".
std::string withoutPayloadPrefix(const std::string& fmtp) {
  std::size_t digits = 0;
  while (digits < fmtp.size() && std::isdigit(static_cast<unsigned char>(fmtp[digits]))) ++digits;
  if (digits > 0 && digits < fmtp.size() && fmtp[digits] == ' ') return fmtp.substr(digits + 1);
  return fmtp;
}

Values renamed(const DesktopRTCStatistic& raw) {
  Values values;
  for (const auto& [key, value] : raw.values) {
    if (key == "type" || key == "id" || key.starts_with("gst-")) continue;
    values[w3cMemberName(key)] = value;
  }
  return values;
}

}  // namespace

std::string w3cMemberName(std::string_view webrtcbinName) {
  std::string name;
  name.reserve(webrtcbinName.size());
  bool upper = false;
  for (const char c : webrtcbinName) {
    if (c == '-' || c == '_') {
      upper = !name.empty();
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

std::vector<DesktopRTCStatistic> w3cStatistics(const std::vector<DesktopRTCStatistic>& raw,
                                               const EngineCounters& counters) {
  std::vector<DesktopRTCStatistic> report;
  report.reserve(raw.size() + counters.channels.size());

  // Per transport: the newest RTCP round trip, and the media bytes each way.
  std::map<std::string, double, std::less<>> roundTrip;
  std::map<std::string, std::uint64_t, std::less<>> mediaSent;
  std::map<std::string, std::uint64_t, std::less<>> mediaReceived;
  std::map<std::string, std::string, std::less<>> remoteIdOf;  // outbound id -> remote-inbound id
  std::optional<std::string> anyTransport;

  for (const DesktopRTCStatistic& entry : raw) {
    const auto transport = entry.text("transport-id");
    if (entry.type == "transport" && !anyTransport) anyTransport = entry.id;
    if (!transport) continue;
    const std::string key(*transport);
    if (entry.type == "remote-inbound-rtp" || entry.type == "remote-outbound-rtp") {
      if (const auto rtt = entry.number("round-trip-time"); rtt && *rtt > 0) roundTrip[key] = *rtt;
      if (const auto local = entry.text("local-id"); local && entry.type == "remote-inbound-rtp") {
        remoteIdOf[std::string(*local)] = entry.id;
      }
    } else if (entry.type == "outbound-rtp") {
      mediaSent[key] += entry.unsignedInteger("bytes-sent").value_or(0);
    } else if (entry.type == "inbound-rtp") {
      mediaReceived[key] += entry.unsignedInteger("bytes-received").value_or(0);
    }
  }

  std::uint64_t channelBytesSent = 0;
  std::uint64_t channelBytesReceived = 0;
  for (const auto& channel : counters.channels) {
    channelBytesSent += channel.bytesSent;
    channelBytesReceived += channel.bytesReceived;
  }
  // Data channels ride the one bundled transport.
  const auto transportBytesSent = [&](const std::string& id) {
    const auto it = mediaSent.find(id);
    return (it == mediaSent.end() ? 0 : it->second) + (id == anyTransport ? channelBytesSent : 0);
  };
  const auto transportBytesReceived = [&](const std::string& id) {
    const auto it = mediaReceived.find(id);
    return (it == mediaReceived.end() ? 0 : it->second) +
           (id == anyTransport ? channelBytesReceived : 0);
  };

  // Which pair each transport selected.
  std::map<std::string, std::string, std::less<>> transportOfPair;
  for (const DesktopRTCStatistic& entry : raw) {
    if (entry.type != "transport") continue;
    if (const auto pair = entry.text("selected-candidate-pair-id")) {
      transportOfPair[std::string(*pair)] = entry.id;
    }
  }
  const bool iceUp = counters.iceState == IceConnectionState::connected ||
                     counters.iceState == IceConnectionState::completed;

  for (const DesktopRTCStatistic& entry : raw) {
    Values values = renamed(entry);
    std::string type = entry.type;

    if (type == "local-candidate" || type == "remote-candidate") {
      type = candidateType(entry);
    } else if (type == "outbound-rtp") {
      const auto ssrc = entry.unsignedInteger("ssrc");
      for (const auto& sender : counters.senders) {
        if (!ssrc || sender.ssrc != *ssrc) continue;
        values["framesEncoded"] = sender.frames;
        values["framesSent"] = sender.frames;
        values["totalEncodeTime"] = sender.encodeSeconds;
        if (sender.width > 0 && sender.height > 0) {
          values["frameWidth"] = sender.width;
          values["frameHeight"] = sender.height;
        }
      }
      if (const auto it = remoteIdOf.find(entry.id); it != remoteIdOf.end()) {
        values["remoteId"] = it->second;
      }
    } else if (type == "remote-inbound-rtp") {
      const auto jitter = nestedNumber(entry, kSourceStats, "rb-jitter");
      const auto rate = nestedNumber(entry, kSourceStats, "clock-rate");
      if (jitter && rate && *rate > 0) values["jitter"] = *jitter / *rate;
    } else if (type == "inbound-rtp") {
      const auto ssrc = entry.unsignedInteger("ssrc");
      for (const auto& receiver : counters.receivers) {
        if (!ssrc || receiver.ssrc != *ssrc) continue;
        values["framesReceived"] = receiver.frames;
        values["framesDecoded"] = receiver.frames;
      }
      if (const auto discarded = nestedNumber(entry, kJitterBufferStats, "num-late")) {
        values["packetsDiscarded"] = static_cast<std::uint64_t>(*discarded);
      }
    } else if (type == "codec") {
      if (auto fmtp = textOf(values, "sdpFmtpLine"))
        values["sdpFmtpLine"] = withoutPayloadPrefix(*fmtp);
      for (const auto& receiver : counters.receivers) {
        if (entry.id != "codec-stats-" + receiver.padName || values.contains("mimeType")) continue;
        values["mimeType"] = "video/" + receiver.codecName;
        values["payloadType"] = receiver.payloadType;
        values["clockRate"] = 90000;
      }
    } else if (type == "candidate-pair") {
      const auto transport = transportOfPair.find(entry.id);
      const bool selected = transport != transportOfPair.end();
      values["state"] = selected && iceUp ? "succeeded" : "in-progress";
      values["nominated"] = selected && iceUp;
      if (selected) {
        values["transportId"] = transport->second;
        if (const auto rtt = roundTrip.find(transport->second); rtt != roundTrip.end()) {
          values["currentRoundTripTime"] = rtt->second;
        }
        values["bytesSent"] = transportBytesSent(transport->second);
        values["bytesReceived"] = transportBytesReceived(transport->second);
      }
    } else if (type == "transport") {
      values["bytesSent"] = transportBytesSent(entry.id);
      values["bytesReceived"] = transportBytesReceived(entry.id);
    } else if (type == "peer-connection") {
      std::uint64_t opened = 0;
      std::uint64_t closed = 0;
      for (const auto& channel : counters.channels) {
        opened += channel.wasOpened ? 1 : 0;
        closed += channel.wasOpened && channel.state == DataChannelState::closed ? 1 : 0;
      }
      values["dataChannelsOpened"] = opened;
      values["dataChannelsClosed"] = closed;
    }
    report.emplace_back(entry.id, std::move(type), std::move(values));
  }

  int index = 0;
  for (const auto& channel : counters.channels) {
    Values values;
    values["label"] = channel.label;
    values["protocol"] = channel.protocol;
    if (channel.id) values["dataChannelIdentifier"] = *channel.id;
    values["state"] = std::string(toString(channel.state));
    values["messagesSent"] = channel.messagesSent;
    values["bytesSent"] = channel.bytesSent;
    values["messagesReceived"] = channel.messagesReceived;
    values["bytesReceived"] = channel.bytesReceived;
    report.emplace_back("data-channel-" + std::to_string(index++), "data-channel",
                        std::move(values));
  }
  return report;
}

}  // namespace hx::webrtc
