#include "host/app/network_status_bar_model.h"

#include <cstdio>

namespace hx {
namespace {

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

NetworkStatusBarModel::Row textRow(std::string line,
                                NetworkStatusBarModel::Row::Style style = NetworkStatusBarModel::Row::Style::body) {
  return {NetworkStatusBarModel::Row::Kind::text, std::move(line), style};
}

NetworkStatusBarModel::Row dividerRow() { return {NetworkStatusBarModel::Row::Kind::divider, {}, {}}; }

}  // namespace

std::array<NetworkStatusBarModel::Bar, 4> NetworkStatusBarModel::bars(const NetworkQualitySnapshot& quality) {
  std::array<Bar, 4> result;
  for (int n = 1; n <= 4; ++n) result[n - 1] = {3 * n + 2, quality.bars && *quality.bars >= n};
  return result;
}

std::string NetworkStatusBarModel::byteText(double bytes) {
  if (bytes >= 1e9) return formatted("%.2f GB", bytes / 1e9);
  if (bytes >= 1e6) return formatted("%.1f MB", bytes / 1e6);
  return formatted("%.0f KB", bytes / 1e3);
}

std::vector<NetworkStatusBarModel::Row> NetworkStatusBarModel::detailRows(const NetworkStatusSnapshot& s) {
  using Style = Row::Style;
  const auto& tailscale = s.tailscale;
  const bool tailscaleOn = tailscale.isActive && (tailscale.ipv4 || tailscale.ipv6);
  const std::string latency = s.quality.roundTripMS ? formatted("%.0f", *s.quality.roundTripMS) : "—";
  std::vector<Row> rows{
      textRow("Connection", Style::headline),
      textRow(s.interface + " · " + s.quality.title),
      textRow(tailscaleOn ? "Tailscale on" : "Tailscale off"),
      textRow("Latency " + latency + " ms"),
      textRow("Quality " + s.quality.title),
      dividerRow(),
      textRow(s.media.connection),
      textRow("RTT " + formatted("%.0f", s.media.roundTripMS) + " ms"),
      textRow(""),
  };
  if (s.media.media && s.media.media->frameDelivery) {
    rows.push_back(textRow(""));
    rows.push_back(textRow("", Style::caption));
  }
  const SessionTraffic& t = s.traffic;
  // The sum is taken in 64 bits before it becomes a real number.
  const std::uint64_t total = t.sent + t.received;
  rows.push_back(dividerRow());
  rows.push_back(textRow("Speed", Style::subheadlineBold));
  rows.push_back(textRow("↑" + byteText(t.uploadBytesPerSecond) + "/s ↓" + byteText(t.downloadBytesPerSecond) + "/s"));
  rows.push_back(textRow(byteText(static_cast<double>(total)), Style::subheadlineBold));
  rows.push_back(textRow("Up " + byteText(static_cast<double>(t.sent)) + " · Down " +
                      byteText(static_cast<double>(t.received))));
  rows.push_back(textRow("", Style::caption));
  return rows;
}

void NetworkStatusBarModel::hoverChanged(bool inside, MonotonicTime now) {
  dismissal_.reset();
  if (inside) {
    details_ = true;
    return;
  }
  dismissal_ = now + std::chrono::duration_cast<MonotonicTime::duration>(hoverGrace);
}

void NetworkStatusBarModel::click() {
  details_ = !details_;
  dismissal_.reset();
}

void NetworkStatusBarModel::dismissed() {
  details_ = false;
  dismissal_.reset();
}

void NetworkStatusBarModel::tick(MonotonicTime now) {
  if (dismissal_ && now >= *dismissal_) dismissed();
}

}  // namespace hx
