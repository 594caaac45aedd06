#include "platform/video/picture_rate_control.h"

#include <algorithm>
#include <cmath>

namespace hx::video {
namespace {

constexpr int kHighestQP = 51;
// How far ahead of or behind the average rate the stream may run: a saved
// reserve is spent on the next change, an overrun is paid back over the
// horizon.
constexpr Seconds kReserve{0.25};
constexpr Seconds kHorizon{2.0};
constexpr Seconds kLowLatencyHorizon{0.5};
// The share of a second's bits a key picture may take.
constexpr Seconds kKeyShare{0.3};
constexpr Seconds kLowLatencyKeyShare{0.15};
// How quickly the size model follows what pictures really cost.
constexpr double kLearning = 0.5;

double quantiserStep(int qp) { return std::exp2((qp - 4) / 6.0); }

// Bits of a picture that changes nothing: a flag per coding block.
double overheadBits(std::int64_t pixels) { return static_cast<double>(pixels) / 1000.0 + 200.0; }

}  // namespace

void PictureRateControl::setAverageBitRate(std::int64_t bitsPerSecond) {
  bitRate_ = std::max<std::int64_t>(bitsPerSecond, 1);
}

void PictureRateControl::setWindows(std::vector<Window> windows) { windows_ = std::move(windows); }

double PictureRateControl::targetBits(bool key, Seconds duration, Seconds at) const {
  const double rate = static_cast<double>(bitRate_);
  const Seconds horizon = lowLatency_ ? kLowLatencyHorizon : kHorizon;
  const double perPicture = rate * duration.count();
  double target = perPicture - fullness_ * (duration / horizon);
  if (key)
    target = std::max(target, rate * (lowLatency_ ? kLowLatencyKeyShare : kKeyShare).count());
  target = std::max(target, perPicture / 4);
  for (const Window& window : windows_) {
    double spent = 0;
    for (const Sent& sent : recent_) {
      if (sent.at > at - window.length) spent += static_cast<double>(sent.bytes);
    }
    target = std::min(target, (window.bytes - spent) * 8);
  }
  return target;
}

int PictureRateControl::choose(bool key, double activity, std::int64_t pixels, Seconds duration,
                               Seconds at) const {
  const int lowest = std::clamp(minimumQP_.value_or(0), 0, kHighestQP);
  // Nothing changed since the last picture: what it costs depends on how far
  // the last one fell short of the source, which the floor bounds. Without a
  // floor the last delta picture's quantiser keeps the quality where it was.
  if (activity <= 0) return minimumQP_ ? lowest : lastDeltaQP_;
  const double room = targetBits(key, duration, at) - overheadBits(pixels);
  if (room <= 0) return kHighestQP;
  const double step = (key ? keyCost_ : deltaCost_) * activity / room;
  const int qp = static_cast<int>(std::ceil(4 + 6 * std::log2(step)));
  return std::clamp(qp, lowest, kHighestQP);
}

void PictureRateControl::encoded(bool key, int qp, double activity, std::int64_t pixels,
                                 std::size_t bytes, Seconds duration, Seconds at) {
  const double bits = static_cast<double>(bytes) * 8;
  const double overhead = overheadBits(pixels);
  if (activity > 0 && bits > overhead * 1.5) {
    double& cost = key ? keyCost_ : deltaCost_;
    // One odd picture moves the model at most eightfold.
    const double seen =
        std::clamp((bits - overhead) * quantiserStep(qp) / activity, cost / 8, cost * 8);
    cost = cost * (1 - kLearning) + seen * kLearning;
  }
  if (!key) lastDeltaQP_ = qp;
  const double rate = static_cast<double>(bitRate_);
  const Seconds horizon = lowLatency_ ? kLowLatencyHorizon : kHorizon;
  fullness_ = std::clamp(fullness_ + bits - rate * duration.count(), -rate * kReserve.count(),
                         rate * horizon.count());
  recent_.push_back({at, bytes});
  Seconds longest{0};
  for (const Window& window : windows_) longest = std::max(longest, window.length);
  while (!recent_.empty() && recent_.front().at <= at - longest) recent_.pop_front();
}

}  // namespace hx::video
