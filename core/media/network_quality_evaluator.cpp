#include "core/media/network_quality_evaluator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hx {
namespace {

// A window needs this many probes before it says anything, and this many
// failures in a row make the figures meaningless.
constexpr std::size_t fewestSamples = 3;

struct Threshold {
  int bars;
  double roundTripMS;
  double jitterMS;
  double failureRate;
};

// Best first; a window that meets none of them while reachable is 1 bar.
constexpr std::array thresholds{
    Threshold{4, 80.0, 15.0, 0.0},
    Threshold{3, 150.0, 30.0, 0.05},
    Threshold{2, 250.0, 60.0, 0.15},
};

constexpr std::array<std::string_view, 5> titles{"Offline", "Poor", "Fair", "Good", "Best"};

NetworkQualitySnapshot withoutFigures(std::optional<int> bars, std::string title) {
  NetworkQualitySnapshot snapshot;
  snapshot.bars = bars;
  snapshot.title = std::move(title);
  return snapshot;
}

}  // namespace

std::string_view NetworkQualityEvaluator::title(int bars) {
  return bars >= 0 && bars < static_cast<int>(titles.size())
             ? titles[static_cast<std::size_t>(bars)]
             : std::string_view();
}

NetworkQualitySnapshot NetworkQualityEvaluator::observe(std::optional<double> roundTripMS,
                                                        bool reachable) {
  if (!reachable) {
    *this = NetworkQualityEvaluator{};
    return withoutFigures(0, "Offline");
  }

  const bool valid = roundTripMS && std::isfinite(*roundTripMS) && *roundTripMS >= 0;
  samples.push_back(valid ? roundTripMS : std::nullopt);
  if (samples.size() > windowSize) samples.erase(samples.begin());

  if (samples.size() < fewestSamples) return NetworkQualitySnapshot{};
  if (std::all_of(samples.end() - fewestSamples, samples.end(),
                  [](const auto& s) { return !s.has_value(); })) {
    current.reset();
    proposed.reset();
    consecutive = 0;
    return withoutFigures(std::nullopt, "Unavailable");
  }

  std::vector<double> present;
  for (const auto& s : samples) {
    if (s) present.push_back(*s);
  }
  double jitter = 0;
  if (present.size() >= 2) {
    for (std::size_t i = 1; i < present.size(); ++i)
      jitter += std::abs(present[i] - present[i - 1]);
    jitter /= static_cast<double>(present.size() - 1);
  }
  const double failureRate =
      static_cast<double>(samples.size() - present.size()) / static_cast<double>(samples.size());
  std::sort(present.begin(), present.end());
  const double median = present[present.size() / 2];  // the upper one of an even count

  int level = 1;
  for (const Threshold& t : thresholds) {
    if (median <= t.roundTripMS && jitter <= t.jitterMS && failureRate <= t.failureRate) {
      level = t.bars;
      break;
    }
  }

  if (proposed == level) {
    ++consecutive;
  } else {
    proposed = level;
    consecutive = 1;
  }
  // The first level shows at once; afterwards a drop needs two evaluations in
  // a row and a rise three, so the bars fall quickly and recover cautiously.
  if (!current || (level < *current && consecutive >= 2) ||
      (level > *current && consecutive >= 3)) {
    current = level;
  }

  NetworkQualitySnapshot snapshot;
  snapshot.bars = current;
  snapshot.title = std::string(title(*current));
  snapshot.roundTripMS = median;
  snapshot.jitterMS = jitter;
  snapshot.failureRate = failureRate;
  return snapshot;
}

}  // namespace hx
