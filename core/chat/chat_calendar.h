#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/time.h"

namespace hx {

// The calendar that decides which day a moment falls on and its clock time,
// and how a date is written: the Gregorian calendar in a time zone, with a
// locale. One object serves one thread at a time.
class ChatCalendar {
 public:
  // `timeZone` is an IANA zone ("Europe/Berlin", "UTC"); `locale` an ICU
  // locale id ("en_US", "de_DE").
  ChatCalendar(std::string_view timeZone, std::string_view locale);
  // The user's: the system's time zone (TZ, /etc/localtime) and locale.
  static ChatCalendar current();
  // The system's time zone with a locale of the caller's, for texts whose
  // wording is fixed whatever the person's language.
  static ChatCalendar currentZone(std::string_view locale);

  ChatCalendar(const ChatCalendar& other);
  ChatCalendar& operator=(const ChatCalendar&) = delete;
  ~ChatCalendar();

  // Midnight at the start of the moment's day.
  WallTime startOfDay(WallTime moment) const;
  bool isSameDay(WallTime a, WallTime b) const;
  int hour(WallTime moment) const;
  int minute(WallTime moment) const;
  // The abbreviated month, the day and the abbreviated weekday, ordered and
  // worded as the locale does ("Mon, Mar 4" in English).
  std::string abbreviatedDate(WallTime moment) const;
  // The moment written in a fixed ICU date pattern ("MM-dd HH:mm") in this
  // calendar's zone and locale.
  std::string format(WallTime moment, std::string_view pattern) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hx
