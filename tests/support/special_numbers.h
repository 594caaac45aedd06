#pragma once

#include <limits>

// Non-finite inputs that tests feed to code reading peers' and clocks'
// numbers; one definition for every test file of a program.
namespace hx::test {
inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double naN = std::numeric_limits<double>::quiet_NaN();
}  // namespace hx::test
