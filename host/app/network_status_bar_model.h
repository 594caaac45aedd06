#pragma once

// The rules of the network status bar: four signal bars and the quality
// title, and a details panel that opens while the pointer rests on the bar
// (or on the panel) and closes shortly after it left both; a click toggles
// it. Free of any toolkit: the widget draws what this gives and reports the
// pointer with the time it happened.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "host/model/network_status_model.h"

namespace hx {

class NetworkStatusBarModel {
 public:
  // How long the panel stays after the pointer left bar and panel.
  static constexpr std::chrono::milliseconds hoverGrace{350};

  // One bar of the four, left to right: 3 points wide, 3n + 2 high.
  struct Bar {
    int height = 0;
    bool lit = false;  // accent colour; dim otherwise
    friend bool operator==(const Bar&, const Bar&) = default;
  };
  // One line of the details panel.
  struct Row {
    enum class Kind { text, divider };
    enum class Style { body, headline, subheadlineBold, caption };
    Kind kind = Kind::text;
    std::string text;
    Style style = Style::body;
    friend bool operator==(const Row&, const Row&) = default;
  };

  // The panel's size in points.
  static constexpr int panelWidth = 320;
  static constexpr int panelHeight = 440;

  static std::array<Bar, 4> bars(const NetworkQualitySnapshot& quality);
  // "?" over the bars while nothing is graded (bars absent).
  static bool showsQuestionMark(const NetworkQualitySnapshot& quality) { return !quality.bars; }
  // The panel's rows, top to bottom.
  static std::vector<Row> detailRows(const NetworkStatusSnapshot& snapshot);
  // A byte count in decimal units: "%.2f GB", "%.1f MB" or "%.0f KB".
  static std::string byteText(double bytes);

  // --- The panel's state, on the GUI thread ---
  bool details() const { return details_; }
  // The pointer entered (true) or left (false) the bar or the panel.
  void hoverChanged(bool inside, MonotonicTime now);
  void click();
  // The panel was closed by the system, or the bar left the screen.
  void dismissed();
  // When the pending close falls due; the widget sets a timer for it.
  std::optional<MonotonicTime> dismissalDeadline() const { return dismissal_; }
  // Time passed: closes the panel once the pending close fell due.
  void tick(MonotonicTime now);

 private:
  bool details_ = false;
  std::optional<MonotonicTime> dismissal_;
};

}  // namespace hx
