#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/gitviews/view_look.h"

namespace hx {

// One coloured count beside a file: "+3" in green, "−2" in red.
struct DiffCountLabel {
  std::string text;
  ViewColor color;
  friend bool operator==(const DiffCountLabel&, const DiffCountLabel&) = default;
};

// The added count when there is one or nothing was removed (so an unchanged
// file shows "+0"), then the removed count when there is one, written with
// the minus sign U+2212. The caller places them 4 points apart.
std::vector<DiffCountLabel> diffCountLabels(std::int64_t added, std::int64_t removed);

}  // namespace hx
