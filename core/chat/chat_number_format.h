#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

// Integers as a locale writes them, digits grouped ("12,345" in en_US,
// "12.345" in de_DE), through ICU.
class ChatNumberFormat {
 public:
  // `locale` is an ICU locale id ("en_US").
  explicit ChatNumberFormat(std::string_view locale);
  // The user's locale.
  static ChatNumberFormat current();

  std::string integer(std::int64_t value) const;

 private:
  std::string locale_;
};

}  // namespace hx
