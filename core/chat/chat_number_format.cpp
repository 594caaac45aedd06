#include "core/chat/chat_number_format.h"

#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace hx {

ChatNumberFormat::ChatNumberFormat(std::string_view locale) : locale_(locale) {}

ChatNumberFormat ChatNumberFormat::current() { return ChatNumberFormat(uloc_getDefault()); }

std::string ChatNumberFormat::integer(std::int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
      unum_open(UNUM_DECIMAL, nullptr, 0, locale_.c_str(), nullptr, &status), &unum_close);
  // A locale ICU cannot serve still shows the number, ungrouped.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  unum_setAttribute(format.get(), UNUM_GROUPING_USED, 1);
  std::vector<UChar> text(64);
  const int32_t length =
      unum_formatInt64(format.get(), value, text.data(), int32_t(text.size()), nullptr, &status);
  if (U_FAILURE(status)) return std::to_string(value);
  std::string utf8(std::size_t(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(utf8.data(), int32_t(utf8.size()), &written, text.data(), length, &status);
  if (U_FAILURE(status)) return std::to_string(value);
  utf8.resize(std::size_t(written));
  return utf8;
}

}  // namespace hx
