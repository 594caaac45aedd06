#include "core/media/desktop_statistics_reader.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/media/tailscale_detector.h"

namespace hx {
namespace {

constexpr std::string_view connecting = "Connecting\u2026";
constexpr std::string_view relayLabel = "Relay \u00B7 ";
constexpr std::string_view relayPeer = "Relay \u00B7 Peer";

using Index = std::unordered_map<std::string_view, const DesktopRTCStatistic*>;

const DesktopRTCStatistic* lookUp(const Index& index, std::optional<std::string_view> id) {
  if (!id) return nullptr;
  const auto it = index.find(*id);
  return it == index.end() ? nullptr : it->second;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Counters of an absurd report can make a quotient overflow; such a value
// would make the statistics impossible to send, so it counts as unknown.
std::optional<double> finite(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The change of a cumulative counter per unit of another since the previous
// sample; nothing unless the divisor grew and the counter did not shrink.
std::optional<double> perUnit(double total, double previousTotal, double units,
                              double previousUnits) {
  if (!(previousUnits < units) || !(previousTotal <= total)) return std::nullopt;
  return finite((total - previousTotal) / (units - previousUnits));
}

std::string upperCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string_view> mediaKind(const DesktopRTCStatistic& statistic) {
  if (auto kind = statistic.text("kind")) return kind;
  return statistic.text("mediaType");
}

std::optional<std::string_view> candidateAddress(const DesktopRTCStatistic* candidate) {
  if (candidate == nullptr) return std::nullopt;
  if (auto address = candidate->text("address")) return address;
  return candidate->text("ip");
}

std::optional<std::string_view> candidateText(const DesktopRTCStatistic* candidate,
                                              std::string_view key) {
  if (candidate == nullptr) return std::nullopt;
  return candidate->text(key);
}

// The selected candidate pair of the transports, when they agree on one and
// its checks succeeded.
const DesktopRTCStatistic* selectedPair(const Index& index,
                                        const std::vector<const DesktopRTCStatistic*>& transports) {
  std::set<std::string_view> pairIDs;
  for (const auto* transport : transports) {
    if (auto id = transport->text("selectedCandidatePairId")) pairIDs.insert(*id);
  }
  if (pairIDs.size() != 1) return nullptr;
  const DesktopRTCStatistic* pair = lookUp(index, *pairIDs.begin());
  if (pair == nullptr || pair->type != "candidate-pair" || pair->text("state") != "succeeded") {
    return nullptr;
  }
  return pair;
}

// The remote side's report on an outbound stream: the entry its "remoteId"
// names, else the first remote-inbound entry whose "localId" names it.
const DesktopRTCStatistic* remoteInbound(const std::vector<DesktopRTCStatistic>& report,
                                         const Index& index, const DesktopRTCStatistic& stream) {
  constexpr std::string_view remoteInboundType = "remote-inbound-rtp";
  const DesktopRTCStatistic* named = lookUp(index, stream.text("remoteId"));
  if (named != nullptr && named->type == remoteInboundType) return named;
  for (const auto& statistic : report) {
    if (statistic.type == remoteInboundType && statistic.text("localId") == stream.id) {
      return &statistic;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view DesktopStatisticsReader::classifyDirectRoute(
    std::optional<std::string_view> localType, std::optional<std::string_view> remoteType,
    std::optional<std::string_view> localAddress, std::optional<std::string_view> remoteAddress) {
  const auto tailscale = [](std::optional<std::string_view> address) {
    return address && TailscaleDetector::isTailscaleAddress(*address);
  };
  if (tailscale(localAddress) || tailscale(remoteAddress)) return "Tailscale";
  if (localType == "host" && remoteType == "host" && localAddress && remoteAddress &&
      TailscaleDetector::isLANAddress(*localAddress) &&
      TailscaleDetector::isLANAddress(*remoteAddress)) {
    return "Local network";
  }
  return "Peer to peer";
}

SessionStatistics DesktopStatisticsReader::read(const std::vector<DesktopRTCStatistic>& report,
                                                bool sending, MonotonicTime time) {
  Index index;
  for (const auto& statistic : report) index.emplace(statistic.id, &statistic);  // first wins

  std::vector<const DesktopRTCStatistic*> streams;
  const std::string_view streamType = sending ? "outbound-rtp" : "inbound-rtp";
  for (const auto& statistic : report) {
    if (statistic.type == streamType && mediaKind(statistic) == "video") {
      streams.push_back(&statistic);
    }
  }

  SessionStatistics result{.connection = std::string(connecting)};
  DesktopMediaSnapshot media{.direction = sending ? "send" : "receive"};

  // Transports carrying video; every transport when no stream names one.
  std::set<std::string_view> transportIDs;
  for (const auto* stream : streams) {
    if (auto id = stream->text("transportId")) transportIDs.insert(*id);
  }
  std::vector<const DesktopRTCStatistic*> transports;
  for (const auto& statistic : report) {
    if (statistic.type == "transport" &&
        (transportIDs.empty() || transportIDs.contains(statistic.id))) {
      transports.push_back(&statistic);
    }
  }
  auto& counters = result.transportCounters.emplace();
  for (const auto* transport : transports) {
    // Counters of 2^64 bytes or more do not occur; they are held at the maximum.
    const auto count = [&](std::string_view key) -> std::uint64_t {
      const auto n = transport->number(key);
      if (!n || *n < 0) return 0;
      return transport->unsignedInteger(key).value_or(std::numeric_limits<std::uint64_t>::max());
    };
    counters.push_back({transport->id, count("bytesSent"), count("bytesReceived")});
  }

  if (const DesktopRTCStatistic* pair = selectedPair(index, transports)) {
    media.selectedPairID = pair->id;
    if (auto rtt = pair->number("currentRoundTripTime")) {
      result.roundTripMS = finite(*rtt * 1000).value_or(0);
    }
    if (auto available = pair->number("availableOutgoingBitrate")) {
      media.availableOutgoingMbps = *available / 1000000;
    }
    const DesktopRTCStatistic* local = lookUp(index, pair->text("localCandidateId"));
    const DesktopRTCStatistic* remote = lookUp(index, pair->text("remoteCandidateId"));
    const auto localAddress = candidateAddress(local);
    const auto remoteAddress = candidateAddress(remote);
    if (localAddress) {
      media.addressFamily = localAddress->find(':') != std::string_view::npos ? "IPv6" : "IPv4";
    }
    const auto localType = candidateText(local, "candidateType");
    const auto remoteType = candidateText(remote, "candidateType");
    media.localCandidateType = owned(localType);
    media.remoteCandidateType = owned(remoteType);
    auto relayProtocol = candidateText(local, "relayProtocol");
    if (!relayProtocol) relayProtocol = candidateText(remote, "relayProtocol");
    media.relayProtocol = owned(relayProtocol);

    if (localType == "relay" || remoteType == "relay") {
      result.connection = relayProtocol ? std::string(relayLabel) + upperCased(*relayProtocol)
                                        : std::string(relayPeer);
    } else if (localType && remoteType) {
      result.connection = classifyDirectRoute(localType, remoteType, localAddress, remoteAddress);
    }
  }

  // Key pairs of the members that differ by direction: {sending, receiving}.
  const auto key = [sending](std::string_view send, std::string_view receive) {
    return sending ? send : receive;
  };
  std::map<std::string, CounterSample, std::less<>> next;
  std::optional<double> target;
  for (const auto* stream : streams) {
    const std::string& sid = stream->id;

    const auto bytes = stream->number(key("bytesSent", "bytesReceived"));
    const auto frames = stream->number(key("framesEncoded", "framesDecoded"));
    if (bytes && frames) {
      const auto last = previous_.find(sid);
      // A counter that went backwards (a reset) or a clock that did not
      // advance gives nothing this time; the stream restarts from these values.
      if (last != previous_.end() && last->second.time < time && last->second.bytes <= *bytes &&
          last->second.frames <= *frames) {
        const double seconds = toSeconds(time - last->second.time);
        result.framesPerSecond += (*frames - last->second.frames) / seconds;
        result.bitrateMbps += (*bytes - last->second.bytes) * 8 / seconds / 1000000;
      }
      next[sid] = {time, *bytes, *frames};
    }

    media.videoBytes = stream->unsignedInteger(key("bytesSent", "bytesReceived"));
    if (auto codecID = stream->text("codecId")) {
      const DesktopRTCStatistic* codec = lookUp(index, codecID);
      media.codec = codec == nullptr ? std::nullopt : owned(codec->text("mimeType"));
    }
    media.codecImplementation =
        owned(stream->text(key("encoderImplementation", "decoderImplementation")));
    media.qualityLimitation = owned(stream->text("qualityLimitationReason"));

    const auto codecTotal = stream->number(key("totalEncodeTime", "totalDecodeTime"));
    const auto durations = durations_.find(sid);
    const bool knownDurations = durations != durations_.end();
    if (codecTotal && frames && *frames > 0 && knownDurations) {
      if (auto seconds =
              perUnit(*codecTotal, durations->second.codec, *frames, durations->second.frames)) {
        if (auto ms = finite(*seconds * 1000)) media.codecTimeMS = ms;
      }
    }

    media.width = stream->integer("frameWidth");
    media.height = stream->integer("frameHeight");
    media.frames = stream->integer(key("framesEncoded", "framesDecoded"));
    media.framesDropped = stream->integer("framesDropped");
    media.nackCount = stream->integer("nackCount");
    media.pliCount = stream->integer("pliCount");
    media.retransmittedBytes =
        stream->integer(key("retransmittedBytesSent", "retransmittedBytesReceived"));
    media.fecPacketsReceived = stream->integer("fecPacketsReceived");
    target = stream->number("targetBitrate");

    const auto bufferDelay = stream->number("jitterBufferDelay");
    const auto emitted = stream->number("jitterBufferEmittedCount");
    if (!bufferDelay || !emitted) {
      jitterBuffers_.erase(sid);
    } else {
      const auto buffered = jitterBuffers_.find(sid);
      if (buffered != jitterBuffers_.end()) {
        if (auto seconds = perUnit(*bufferDelay, buffered->second.seconds, *emitted,
                                   buffered->second.emitted)) {
          if (auto ms = finite(*seconds * 1000)) media.jitterBufferMS = ms;
        }
      }
      jitterBuffers_[sid] = {*bufferDelay, *emitted};
    }

    const DesktopRTCStatistic* lossSource =
        sending ? remoteInbound(report, index, *stream) : stream;
    media.packetsLost = lossSource == nullptr ? std::nullopt : lossSource->integer("packetsLost");
    const auto jitter = lossSource == nullptr ? std::nullopt : lossSource->number("jitter");
    media.jitterMS = jitter ? finite(*jitter * 1000) : std::nullopt;

    media.packetsSent = stream->integer("packetsSent");
    const auto sendDelay = stream->number("totalPacketSendDelay");
    const auto packets = stream->number("packetsSent");
    if (sendDelay && packets && *packets > 0 && knownDurations) {
      if (auto seconds =
              perUnit(*sendDelay, durations->second.delay, *packets, durations->second.packets)) {
        if (auto ms = finite(*seconds * 1000)) media.sendQueueMS = ms;
      }
    }

    durations_[sid] = {codecTotal.value_or(0), frames.value_or(0), sendDelay.value_or(0),
                       packets.value_or(0)};
  }

  // Streams that left the report, or lost their byte or frame counter, are forgotten.
  std::erase_if(jitterBuffers_, [&](const auto& entry) { return !next.contains(entry.first); });
  std::erase_if(durations_, [&](const auto& entry) { return !next.contains(entry.first); });
  previous_ = std::move(next);

  // Both sums are of non-negative terms; only absurd counters overflow them.
  result.framesPerSecond = finite(result.framesPerSecond).value_or(0);
  result.bitrateMbps = finite(result.bitrateMbps).value_or(0);
  if (target) media.targetBitrateMbps = *target / 1000000;
  result.media = std::move(media);
  return result;
}

}  // namespace hx
