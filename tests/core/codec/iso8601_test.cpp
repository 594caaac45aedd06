// Internet date-times as Codex writes them: fractions, offsets, leap days,
// instants before 1970, and text that is no such date-time.

#include "core/codec/iso8601.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hx {
namespace {

TEST(ISO8601, ReadsInternetDateTimes) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05Z", 1767323045000},
      {"2026-01-02T03:04:05.123Z", 1767323045123},
      {"2026-01-02T03:04:05.5Z", 1767323045500},
      {"2026-01-02T03:04:05.123999Z", 1767323045123},  // cut, not rounded
      {"2026-01-02T05:34:05+02:30", 1767323045000},
      {"2026-01-01T22:04:05-05:00", 1767323045000},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"1960-06-01T00:00:00Z", -302486400000},
      {"1960-06-01T00:00:00.250Z", -302486399750},
      // Half a millisecond before 1970 is cut toward zero.
      {"1969-12-31T23:59:59.9995Z", 0},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-01-02", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},  // no zone
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {" 2026-01-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05+0200", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseISO8601Milliseconds(c.text), c.millis) << c.text;
}

}  // namespace
}  // namespace hx
