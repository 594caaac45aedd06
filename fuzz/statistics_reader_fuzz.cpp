// WebRTC statistics reports as the WebRTC library hands them over, read by one
// reader per direction: {"samples":[{"time":t,"send":[...],"receive":[...]}]},
// each entry an object with "id", "type" and its members. Reading never fails
// and every number it gives is finite, so the statistics always encode.
#include <cmath>

#include "core/media/desktop_statistics_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<hx::DesktopRTCStatistic> report(const hx::Json& entries) {
  std::vector<hx::DesktopRTCStatistic> out;
  if (!entries.is_array()) return out;
  for (const hx::Json& entry : entries) {
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("type") ||
        !entry["id"].is_string() || !entry["type"].is_string()) {
      continue;
    }
    hx::DesktopRTCStatistic::Values values;
    for (const auto& [key, value] : entry.items()) {
      if (key != "id" && key != "type") values.emplace(key, value);
    }
    out.emplace_back(entry["id"].get<std::string>(), entry["type"].get<std::string>(),
                     std::move(values));
  }
  return out;
}

void check(const hx::SessionStatistics& statistics) {
  // Encoding refuses any number that is not finite.
  if (hx::decodeJson<hx::SessionStatistics>(hx::encodeJson(statistics)) != statistics) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = hx::fuzz::parsed(hx::fuzz::text(data, size));
  if (!json || !json->is_object() || !json->contains("samples") || !(*json)["samples"].is_array()) {
    return 0;
  }
  hx::DesktopStatisticsReader sender;
  hx::DesktopStatisticsReader receiver;
  hx::MonotonicTime time;
  for (const hx::Json& sample : (*json)["samples"]) {
    if (!sample.is_object()) continue;
    // The caller's clock: the sample's own reading when it has one that a
    // monotonic clock can show (any order, a century either way).
    const auto at = sample.find("time");
    if (at != sample.end() && at->is_number() && std::abs(at->get<double>()) < 3e9) {
      time = hx::monotonicAt(at->get<double>());
    } else {
      time += std::chrono::seconds(1);
    }
    if (sample.contains("send")) check(sender.read(report(sample["send"]), true, time));
    if (sample.contains("receive")) check(receiver.read(report(sample["receive"]), false, time));
  }
  return 0;
}
