#include "core/codec/iso8601.h"

#include <cstddef>

namespace hx {
namespace {

// Reads exactly `count` digits at `pos`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, int count) {
  if (pos + static_cast<std::size_t>(count) > text.size()) return std::nullopt;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(count);
  return value;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

std::optional<std::int64_t> parseISO8601Milliseconds(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !take(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || *day < 1 || *day > daysInMonth(*year, *month) || !take(text, pos, 'T')) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !take(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !take(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second || *second > 59) return std::nullopt;

  int millis = 0;
  bool cutDigits = false;  // nonzero digits past the millisecond
  if (take(text, pos, '.')) {
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const int d = text[pos] - '0';
      const std::size_t index = pos - first;
      if (index < 3) {
        millis = millis * 10 + d;
      } else if (d != 0) {
        cutDigits = true;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
    for (std::size_t n = pos - first; n < 3; ++n) millis *= 10;
  }

  int offsetMinutes = 0;
  if (!take(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offsetHours = digits(text, pos, 2);
    if (!offsetHours || *offsetHours > 23 || !take(text, pos, ':')) return std::nullopt;
    const auto offsetMins = digits(text, pos, 2);
    if (!offsetMins || *offsetMins > 59) return std::nullopt;
    offsetMinutes = sign * (*offsetHours * 60 + *offsetMins);
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                               static_cast<std::int64_t>(offsetMinutes) * 60;
  // `floorMillis` is the instant with the extra digits dropped, which is its
  // floor; an instant before 1970 with such digits is cut toward zero instead.
  const std::int64_t floorMillis = seconds * 1000 + millis;
  return floorMillis < 0 && cutDigits ? floorMillis + 1 : floorMillis;
}

}  // namespace hx
