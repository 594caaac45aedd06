#pragma once

// A question Codex asks the user in the middle of a turn, as the send paths
// hand it on: the request's id, the question and the answers offered.

#include <string>
#include <vector>

namespace hx {

struct StudioCLIQuestion {
  std::string id;
  std::string text;
  std::vector<std::string> choices;

  friend bool operator==(const StudioCLIQuestion&, const StudioCLIQuestion&) = default;
};

}  // namespace hx
