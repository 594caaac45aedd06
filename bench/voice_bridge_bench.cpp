// A phone's voice through the realtime voice bridge's audio device and back,
// beside the bare engine-to-engine round trip in the same run. The phone is
// an engine peer whose device records a short burst; on the far side either
// a bare engine echoes what it plays (the bare round trip), or the bridge's
// HeadlessVoiceAudioDevice hands its 40 ms uplink chunks straight back as
// downlink, as a speech service answering at once would. The time is read
// off the phone's audio clock: from the tick the burst was recorded in to
// the first loud sample it plays. Goal: the bridge's p50 at most the bare
// one plus 60 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/webrtc/webrtc_factory_config.h"
#include "host/voice/headless_voice_audio_device.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/tone_audio_device.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx {
namespace {

using test::EngineEnd;
using test::ToneAudioDevice;

// 20 ms of 1 kHz at a quarter of full scale.
std::vector<std::int16_t> burst() {
  std::vector<std::int16_t> samples(960);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
  return samples;
}

// The phone's side of one call: sends bursts, measures their way back.
void measure(benchmark::State& state, EventLoop& loop, ToneAudioDevice& phone) {
  std::vector<double> rounds;
  for (auto _ : state) {
    // Quiet first, so the last burst's tail is not taken for this one.
    loop.runUntil([] { return false; }, Seconds(0.3));
    const std::size_t from = phone.heard().size();
    phone.recordOnce(burst());
    std::optional<std::size_t> loud;
    loop.runUntil(
        [&] {
          const auto heard = phone.heard();
          for (std::size_t i = from; i < heard.size(); ++i) {
            if (std::abs(heard[i]) > 2000) {
              loud = i;
              return true;
            }
          }
          return false;
        },
        Seconds(3));
    if (!loud) {
      state.SkipWithError("the burst did not come back");
      return;
    }
    const double seconds = static_cast<double>(*loud - from) / ToneAudioDevice::kRate;
    rounds.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  std::sort(rounds.begin(), rounds.end());
  state.counters["p50_ms"] = rounds[rounds.size() / 2];
  state.counters["p95_ms"] = rounds[std::min(rounds.size() - 1, rounds.size() * 95 / 100)];
}

void BM_BareEngineAudioRoundTrip(benchmark::State& state) {
  EventLoop loop;
  auto phoneDevice = ToneAudioDevice::create(0);
  auto echo = ToneAudioDevice::createEcho();
  auto phoneFactory = webrtc::makeGstPeerConnectionFactory(loop, {}, phoneDevice);
  auto farFactory = webrtc::makeGstPeerConnectionFactory(loop, {}, echo);
  EngineEnd phone(loop, *phoneFactory);
  EngineEnd far(loop, *farFactory);
  phone.pc().addAudioTrack("phone", {"phone"});
  far.pc().addAudioTrack("echo", {"echo"});
  EngineEnd::call(phone, far);
  measure(state, loop, *phoneDevice);
}

void BM_BridgeDeviceAudioRoundTrip(benchmark::State& state) {
  EventLoop loop;
  auto phoneDevice = ToneAudioDevice::create(0);
  auto bridgeDevice = HeadlessVoiceAudioDevice::create();
  std::weak_ptr<HeadlessVoiceAudioDevice> weak = bridgeDevice;
  bridgeDevice->setOnUplinkPCM24k([weak](Bytes chunk) {
    if (auto device = weak.lock()) device->enqueueDownlinkPCM24k(chunk);
  });
  auto phoneFactory = webrtc::makeGstPeerConnectionFactory(loop, {}, phoneDevice);
  auto bridgeFactory = WebRTCFactoryConfig::makeFactory(loop, bridgeDevice);
  EngineEnd phone(loop, *phoneFactory);
  EngineEnd bridge(loop, *bridgeFactory);
  phone.pc().addAudioTrack("phone", {"phone"});
  bridge.pc().addAudioTrack("host-voice", {"project-call-host"});
  EngineEnd::call(phone, bridge);
  measure(state, loop, *phoneDevice);
}

BENCHMARK(BM_BareEngineAudioRoundTrip)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeDeviceAudioRoundTrip)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hx
