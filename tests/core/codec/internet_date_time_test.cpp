#include "core/codec/internet_date_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace hx {
namespace {

struct DateTimeCase {
  std::string_view text;
  std::optional<std::int64_t> millis;
};

TEST(InternetDateTime, ReadsFullDateTimesOnly) {
  // 2026-12-17T13:20:00Z is 1797513600 s after 1970.
  constexpr DateTimeCase cases[] = {
      {"2026-12-17T13:20:00Z", 1797513600000},
      {"2026-12-17T13:20:00.893Z", 1797513600893},
      {"2026-12-17T13:20:00.8Z", 1797513600800},
      {"2026-12-17T13:20:00.8939999Z", 1797513600893},  // cut, not rounded
      {"2026-12-17T15:20:00+02:00", 1797513600000},
      {"2026-12-17T08:50:00.5-04:30", 1797513600500},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.500Z", -500},
      {"1969-12-31T23:59:59.5007Z", -499},  // toward zero
      {"2024-02-29T00:00:00Z", 1709164800000},
      // Not full internet date-times.
      {"2026-12-17", std::nullopt},
      {"2026-12-17T13:20:00", std::nullopt},
      {"2026-12-17T13:20Z", std::nullopt},
      {"2026-12-17 13:20:00Z", std::nullopt},
      {"2026-12-17T13:20:00.Z", std::nullopt},
      {" 2026-12-17T13:20:00Z", std::nullopt},
      {"2026-12-17T13:20:00Z ", std::nullopt},
      {"2026-12-17T13:20:00+0200", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const DateTimeCase& c : cases) {
    EXPECT_EQ(internetDateTimeMilliseconds(c.text), c.millis) << c.text;
  }
}

}  // namespace
}  // namespace hx
