#include <benchmark/benchmark.h>

#include "core/codec/canonical_json.h"
#include "core/codec/json_codec.h"
#include "core/protocol/host_capabilities.h"

namespace {

hx::HostCapabilities fullCapabilities() {
  hx::HostFacts facts{.localizedHostName = "Studio",
                      .virtualDisplayAvailable = true,
                      .screenCaptureGranted = true,
                      .accessibilityTrusted = true,
                      .remoteTerminalAvailable = true,
                      .hardwareHevcEncoder = true};
  return hx::announcedCapabilities(facts);
}

void BM_HostCapabilitiesRoundTrip(benchmark::State& state) {
  const hx::HostCapabilities caps = fullCapabilities();
  for (auto _ : state) {
    std::string text = hx::encodeJson(caps);
    benchmark::DoNotOptimize(hx::decodeJson<hx::HostCapabilities>(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostCapabilitiesRoundTrip);

// About 1 KiB of nested record, the size of a signed greeting with its identity.
hx::Json kilobyteRecord() {
  hx::Json j = hx::Json::object();
  j["version"] = 1;
  j["timestamp"] = 787654321.125;
  j["endpoint"] = "desktop";
  j["publicKey"] = std::string(88, 'A');
  j["device"] = {{"id", std::string(64, 'f')}, {"name", "Phone / Tablet"}, {"model", "x"}};
  hx::Json list = hx::Json::array();
  for (int i = 0; i < 12; ++i) list.push_back({{"url", "stun:relay.example/" + std::to_string(i)}});
  j["servers"] = list;
  j["signature"] = std::string(96, 'B');
  return j;
}

void BM_CanonicalJson1KiB(benchmark::State& state) {
  const hx::Json record = kilobyteRecord();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = hx::canonicalJson(record);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalJson1KiB);

}  // namespace
