#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "platform/display/display_server.h"

namespace hx {

// One physical display switched off for a session, with what it takes to
// show it again as it was: where, in which mode, and on which outputs (more
// than one output on one scan-out is mirroring). Outputs are also kept by
// name, so a display server that restarted and renumbered them still finds
// them; the mode keeps its timings so that it can be made again.
struct SavedDisplay {
  // The first output's id, and the id of the output it mirrors (0: none).
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
  std::uint32_t mirror = 0;
  std::optional<display::DisplayMode> mode;
  std::uint32_t crtc = 0;
  std::uint16_t rotation = 1;
  std::vector<std::string> outputs;

  // The rectangle it covers, with the mode turned as `rotation` says.
  display::DisplayRect bounds() const;

  Json toJson() const;
  static SavedDisplay fromJson(const Json& json);
  friend bool operator==(const SavedDisplay&, const SavedDisplay&) = default;
};

}  // namespace hx
