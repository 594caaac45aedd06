#include "common/video/desktop_hevc_encoder_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hx::DesktopHEVCEncoderOptions {
namespace {

const std::string* settingOf(const Environment& environment, const char* name) {
  const auto it = environment.find(name);
  return it == environment.end() ? nullptr : &it->second;
}

// The whole text as a finite decimal number.
std::optional<double> decimalOf(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The whole text as an integer, with an optional sign.
std::optional<long long> integerOf(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  long long value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool isOne(const Environment& environment, const char* name) {
  const std::string* value = settingOf(environment, name);
  return value != nullptr && *value == "1";
}

}  // namespace

std::optional<double> reservoirSeconds(const Environment& environment) {
  const std::string* value = settingOf(environment, "HX_HEVC_RESERVOIR");
  return decimalOf(value != nullptr ? *value : "0");
}

Seconds keyframePeriod(const Environment& environment) {
  const std::string* value = settingOf(environment, "HX_HEVC_KEYFRAME_SECONDS");
  const std::optional<double> seconds = value != nullptr ? decimalOf(*value) : std::nullopt;
  if (!seconds) return longestKeyframePeriod;
  return std::clamp(Seconds(*seconds), Seconds(shortestKeyframePeriod),
                    Seconds(longestKeyframePeriod));
}

bool lowLatency(const Environment& environment, int width, int height) {
  if (const std::string* value = settingOf(environment, "HX_HEVC_LOW_LATENCY"))
    return *value == "1";
  return std::max(width, height) < 2561;
}

std::optional<int> minimumQP(const Environment& environment) {
  const std::string* value = settingOf(environment, "HX_HEVC_MIN_QP");
  const std::optional<long long> qp = integerOf(value != nullptr ? *value : "28");
  if (!qp) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*qp, 0, 51));
}

bool keyframeBudget(const Environment& environment) {
  const std::string* value = settingOf(environment, "HX_HEVC_KEYFRAME_BUDGET");
  return value == nullptr || *value != "0";
}

bool trace(const Environment& environment) { return isOne(environment, "HX_HEVC_TRACE"); }

bool traceRates(const Environment& environment) {
  return isOne(environment, "HX_HEVC_TRACE_RATES");
}

}  // namespace hx::DesktopHEVCEncoderOptions
