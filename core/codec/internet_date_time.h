#pragma once

// Internet date-times (RFC 3339, the ISO 8601 profile every peer writes):
// "2026-12-17T13:20:00.893Z", "2026-12-17T15:20:00+02:00". Codex stamps its
// records and items with them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hx {

// Milliseconds since 1970 of a full internet date-time, with or without a
// fraction of a second (any number of digits, cut to whole milliseconds,
// toward zero); the zone is "Z" or an offset "+HH:MM" / "-HH:MM". Nothing for
// anything else: a date without a time, a time without a zone, a day the
// month lacks, surrounding blanks.
std::optional<std::int64_t> internetDateTimeMilliseconds(std::string_view text);

}  // namespace hx
