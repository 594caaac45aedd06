#pragma once

// Instants written as Internet date-times ("2026-01-02T03:04:05.678Z",
// "2026-01-02T05:04:05+02:00"), as Codex writes them in its answers and
// files.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hx {

// Milliseconds since 1970-01-01T00:00:00Z of a date-time with or without a
// fraction of a second (digits past the millisecond are cut, toward zero), a
// "Z" or a "+hh:mm"/"-hh:mm" offset. Nothing for any other text, the empty
// text included; no white space is skipped.
std::optional<std::int64_t> parseISO8601Milliseconds(std::string_view text);

}  // namespace hx
