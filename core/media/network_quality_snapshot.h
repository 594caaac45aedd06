#pragma once

#include <optional>
#include <string>

namespace hx {

// What the network status bar shows: 0 to 4 bars with their one-word title,
// and the figures behind them. A fresh snapshot has nothing measured yet.
struct NetworkQualitySnapshot {
  std::optional<int> bars;
  std::string title = "Checking";
  std::optional<double> roundTripMS;  // median of the window
  std::optional<double> jitterMS;     // mean change between consecutive round trips
  std::optional<double> failureRate;  // share of failed measurements, 0 to 1

  friend bool operator==(const NetworkQualitySnapshot&, const NetworkQualitySnapshot&) = default;
};

}  // namespace hx
