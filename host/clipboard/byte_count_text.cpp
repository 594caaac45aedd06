#include "host/clipboard/byte_count_text.h"

#include <cmath>
#include <cstdio>

namespace hx {
namespace {

std::string withDecimals(double value, int decimals, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

}  // namespace

std::string fileByteCountText(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const double value = static_cast<double>(bytes);
  // Whole kilobytes; one decimal from a megabyte, two from a gigabyte, as
  // far as the digits say something.
  if (value < 999'500) return withDecimals(std::round(value / 1e3), 0, "KB");
  if (value < 999'950'000) return withDecimals(value / 1e6, 1, "MB");
  if (value < 999'995'000'000) return withDecimals(value / 1e9, 2, "GB");
  return withDecimals(value / 1e12, 2, "TB");
}

}  // namespace hx
