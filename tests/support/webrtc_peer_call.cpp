#include "tests/support/webrtc_peer_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace hx::test {

// Real-time limits, generous: the engines and peers run under the sanitizers,
// beside the rest of the test suite, and connecting takes seconds then.
constexpr Seconds answerLimit(60);
constexpr Seconds callLimit(120);

using namespace hx::webrtc;

RemotePeer::RemotePeer(std::vector<std::string> argv) : peer_(std::move(argv), 60000) {
  const Json greeting = peer_.greeting();
  if (!greeting.value("ready", false))
    throw std::runtime_error("test peer did not start: " + greeting.dump());
}

Json RemotePeer::request(const Json& message) {
  Json reply = peer_.request(message);
  if (reply.contains("error")) {
    throw std::runtime_error(message.value("op", "?") + " failed: " + reply["error"].dump());
  }
  return reply;
}

std::vector<std::string> browserPeerCommand() {
  auto command = nodeScript("webrtc_browser_peer.mjs");
  command.push_back("/usr/bin/chromium");
  return command;
}

std::vector<std::string> weriftPeerCommand() { return nodeScript("werift_peer.mjs"); }

bool runUntil(EventLoop& loop, const std::function<bool()>& done, double seconds) {
  return loop.runUntil(done, Seconds(seconds));
}

EngineEnd::EngineEnd(EventLoop& loop, PeerConnectionFactory& factory, Configuration configuration)
    : loop_(loop), pc_(factory.createPeerConnection(configuration)) {
  if (!pc_) throw std::runtime_error("the engine made no peer connection");
  PeerConnectionCallbacks callbacks;
  callbacks.onIceCandidate = [this](const IceCandidate& candidate) {
    if (linked_ == nullptr) {
      candidates.push_back(candidate);
    } else if (linked_->pc().remoteDescription()) {
      linked_->pc().addIceCandidate(candidate, nullptr);
    } else {
      // The far end refuses candidates before its remote description; one
      // that came too early would be lost, and with it maybe the only path.
      linked_->early_.push_back(candidate);
    }
  };
  callbacks.onConnectionChange = [this](PeerConnectionState state) { states.push_back(state); };
  callbacks.onDataChannel = [this](std::shared_ptr<DataChannel> channel) {
    openedByPeer.push_back(channel);
  };
  callbacks.onVideoTrack = [this](std::shared_ptr<RemoteVideoTrack> track) {
    tracks.push_back(track);
  };
  pc_->setCallbacks(std::move(callbacks));
}

EngineEnd::~EngineEnd() { pc_->close(); }

Configuration EngineEnd::defaultConfiguration() {
  Configuration configuration;
  configuration.bundlePolicy = BundlePolicy::maxBundle;
  configuration.tcpCandidatePolicy = TcpCandidatePolicy::disabled;
  return configuration;
}

namespace {

SessionDescription awaitDescription(EventLoop& loop,
                                    const std::function<void(DescriptionCallback)>& start) {
  std::optional<DescriptionResult> result;
  start([&](DescriptionResult r) { result = std::move(r); });
  if (!loop.runUntil([&] { return result.has_value(); }, answerLimit)) {
    throw std::runtime_error("no description in time");
  }
  if (result->error) throw std::runtime_error("description failed: " + *result->error);
  if (!result->description) throw std::runtime_error("no description");
  return *result->description;
}

void awaitCompletion(EventLoop& loop, const std::function<void(CompletionCallback)>& start) {
  bool done = false;
  std::optional<std::string> error;
  start([&](std::optional<std::string> e) {
    done = true;
    error = std::move(e);
  });
  if (!loop.runUntil([&] { return done; }, answerLimit))
    throw std::runtime_error("no completion in time");
  if (error) throw std::runtime_error("operation failed: " + *error);
}

Json toJson(const IceCandidate& candidate) {
  Json json = {{"candidate", candidate.sdp}, {"sdpMLineIndex", candidate.mlineIndex}};
  if (candidate.mid) json["sdpMid"] = *candidate.mid;
  return json;
}

}  // namespace

SessionDescription EngineEnd::createOffer(bool iceRestart) {
  return awaitDescription(loop_,
                          [&](DescriptionCallback done) { pc_->createOffer({iceRestart}, done); });
}

SessionDescription EngineEnd::createAnswer() {
  return awaitDescription(loop_, [&](DescriptionCallback done) { pc_->createAnswer(done); });
}

void EngineEnd::setLocal(const SessionDescription& description) {
  awaitCompletion(loop_,
                  [&](CompletionCallback done) { pc_->setLocalDescription(description, done); });
}

void EngineEnd::setRemote(const SessionDescription& description) {
  awaitCompletion(loop_,
                  [&](CompletionCallback done) { pc_->setRemoteDescription(description, done); });
  for (const IceCandidate& candidate : std::exchange(early_, {}))
    pc_->addIceCandidate(candidate, nullptr);
}

std::vector<DesktopRTCStatistic> EngineEnd::stats() {
  std::optional<std::vector<DesktopRTCStatistic>> report;
  pc_->getStats([&](std::vector<DesktopRTCStatistic> r) { report = std::move(r); });
  if (!loop_.runUntil([&] { return report.has_value(); }, answerLimit)) {
    throw std::runtime_error("no statistics in time");
  }
  return *report;
}

void EngineEnd::trickleWith(RemotePeer& remote) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(callLimit);
  for (;;) {
    Json add = Json::array();
    for (const auto& candidate : candidates) add.push_back(toJson(candidate));
    candidates.clear();
    const Json reply = remote.request({{"op", "candidates"}, {"add", add}});
    for (const Json& c : reply["candidates"]) {
      IceCandidate candidate{c["candidate"].get<std::string>(), std::nullopt,
                             c.value("sdpMLineIndex", 0)};
      if (c.contains("sdpMid") && c["sdpMid"].is_string())
        candidate.mid = c["sdpMid"].get<std::string>();
      pc_->addIceCandidate(candidate, nullptr);
    }
    if (connected() && reply.value("connectionState", "") == "connected") return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the call did not connect; far end " +
                               reply.value("connectionState", "?"));
    }
    loop_.runUntil([] { return false; }, Seconds(0.05));
  }
}

void EngineEnd::callRemote(RemotePeer& remote, bool iceRestart) {
  const SessionDescription offer = createOffer(iceRestart);
  setLocal(offer);
  const Json answer = remote.request({{"op", "answer"}, {"sdp", offer.sdp}});
  setRemote({SdpType::answer, answer["sdp"].get<std::string>()});
  trickleWith(remote);
}

void EngineEnd::answerRemote(RemotePeer& remote, const Json& offerRequest) {
  const Json offer = remote.request(offerRequest);
  setRemote({SdpType::offer, offer["sdp"].get<std::string>()});
  const SessionDescription answer = createAnswer();
  setLocal(answer);
  remote.request({{"op", "remote"}, {"type", "answer"}, {"sdp", answer.sdp}});
  trickleWith(remote);
}

void EngineEnd::call(EngineEnd& offerer, EngineEnd& answerer, bool iceRestart) {
  offerer.linked_ = &answerer;
  answerer.linked_ = &offerer;
  const SessionDescription offer = offerer.createOffer(iceRestart);
  offerer.setLocal(offer);
  answerer.setRemote(offer);
  const SessionDescription answer = answerer.createAnswer();
  answerer.setLocal(answer);
  offerer.setRemote(answer);
  if (!offerer.loop_.runUntil([&] { return offerer.connected() && answerer.connected(); },
                              callLimit)) {
    throw std::runtime_error("the two engines did not connect");
  }
}

std::optional<DesktopRTCStatistic> statOfType(const std::vector<DesktopRTCStatistic>& report,
                                              const std::string& type) {
  for (const auto& entry : report) {
    if (entry.type == type) return entry;
  }
  return std::nullopt;
}

std::optional<Json> jsonStatOfType(const Json& report, const std::string& type,
                                   const std::string& kind) {
  for (const Json& entry : report) {
    if (entry.value("type", "") != type) continue;
    if (!kind.empty() && entry.value("kind", "") != kind) continue;
    return entry;
  }
  return std::nullopt;
}

}  // namespace hx::test
