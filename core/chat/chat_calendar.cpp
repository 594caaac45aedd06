#include "core/chat/chat_calendar.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace hx {
namespace {

std::u16string utf16(std::string_view text) {
  std::u16string out(text.size() * 2 + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("calendar text is not UTF-8");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string utf8(const UChar* text, int32_t length) {
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
  if (U_FAILURE(status)) throw std::runtime_error("calendar text conversion failed");
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

UDate millisOf(WallTime moment) { return std::floor(moment.unixMilliseconds()); }

}  // namespace

struct ChatCalendar::State {
  std::u16string zone;
  std::string locale;
  UCalendar* calendar = nullptr;
  UDateFormat* dateFormat = nullptr;

  State(std::u16string z, std::string l) : zone(std::move(z)), locale(std::move(l)) {
    UErrorCode status = U_ZERO_ERROR;
    calendar =
        ucal_open(reinterpret_cast<const UChar*>(zone.data()), static_cast<int32_t>(zone.size()),
                  locale.c_str(), UCAL_GREGORIAN, &status);
    check(status, "calendar");
    UDateTimePatternGenerator* generator = udatpg_open(locale.c_str(), &status);
    check(status, "date patterns");
    const std::u16string skeleton = u"MMMdEEE";
    std::vector<UChar> pattern(64);
    const int32_t length =
        udatpg_getBestPattern(generator, reinterpret_cast<const UChar*>(skeleton.data()),
                              static_cast<int32_t>(skeleton.size()), pattern.data(),
                              static_cast<int32_t>(pattern.size()), &status);
    udatpg_close(generator);
    check(status, "date pattern");
    dateFormat = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(),
                           reinterpret_cast<const UChar*>(zone.data()),
                           static_cast<int32_t>(zone.size()), pattern.data(), length, &status);
    check(status, "date format");
  }
  ~State() {
    udat_close(dateFormat);
    ucal_close(calendar);
  }

  UCalendar* at(WallTime moment) const {
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(calendar, millisOf(moment), &status);
    check(status, "calendar time");
    return calendar;
  }
};

ChatCalendar::ChatCalendar(std::string_view timeZone, std::string_view locale)
    : state_(std::make_unique<State>(utf16(timeZone), std::string(locale))) {}

ChatCalendar ChatCalendar::current() { return currentZone(uloc_getDefault()); }

ChatCalendar ChatCalendar::currentZone(std::string_view locale) {
  UChar zone[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucal_getDefaultTimeZone(zone, 128, &status);
  check(status, "default time zone");
  return ChatCalendar(utf8(zone, length), locale);
}

ChatCalendar::ChatCalendar(const ChatCalendar& other)
    : state_(std::make_unique<State>(other.state_->zone, other.state_->locale)) {}

ChatCalendar::~ChatCalendar() = default;

WallTime ChatCalendar::startOfDay(WallTime moment) const {
  UCalendar* cal = state_->at(moment);
  ucal_set(cal, UCAL_HOUR_OF_DAY, 0);
  ucal_set(cal, UCAL_MINUTE, 0);
  ucal_set(cal, UCAL_SECOND, 0);
  ucal_set(cal, UCAL_MILLISECOND, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate millis = ucal_getMillis(cal, &status);
  check(status, "start of day");
  return WallTime::fromUnixMilliseconds(millis);
}

bool ChatCalendar::isSameDay(WallTime a, WallTime b) const {
  return startOfDay(a) == startOfDay(b);
}

int ChatCalendar::hour(WallTime moment) const {
  UErrorCode status = U_ZERO_ERROR;
  const int value = ucal_get(state_->at(moment), UCAL_HOUR_OF_DAY, &status);
  return U_FAILURE(status) ? 0 : value;
}

int ChatCalendar::minute(WallTime moment) const {
  UErrorCode status = U_ZERO_ERROR;
  const int value = ucal_get(state_->at(moment), UCAL_MINUTE, &status);
  return U_FAILURE(status) ? 0 : value;
}

std::string ChatCalendar::abbreviatedDate(WallTime moment) const {
  UChar text[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      udat_format(state_->dateFormat, millisOf(moment), text, 128, nullptr, &status);
  check(status, "date text");
  return utf8(text, length);
}

std::string ChatCalendar::format(WallTime moment, std::string_view pattern) const {
  const std::u16string wide = utf16(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, state_->locale.c_str(),
                                  reinterpret_cast<const UChar*>(state_->zone.data()),
                                  static_cast<int32_t>(state_->zone.size()),
                                  reinterpret_cast<const UChar*>(wide.data()),
                                  static_cast<int32_t>(wide.size()), &status);
  check(status, "date pattern");
  UChar text[128];
  const int32_t length = udat_format(format, millisOf(moment), text, 128, nullptr, &status);
  udat_close(format);
  check(status, "date text");
  return utf8(text, length);
}

}  // namespace hx
