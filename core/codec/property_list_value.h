#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx {

// One value of a property-list dictionary as rule definitions hold them: a
// string, an integer, a real, a boolean or an array of such values.
//
// Equality follows property lists rather than C++: numbers compare by value
// whether stored as integer or real (0 equals 0.0), a boolean never equals a
// number, arrays compare element by element in order.
class PropertyListValue {
 public:
  using Array = std::vector<PropertyListValue>;
  using Storage = std::variant<std::string, std::int64_t, double, bool, Array>;

  PropertyListValue(std::string text) : value_(std::move(text)) {}
  PropertyListValue(const char* text) : value_(std::string(text)) {}
  PropertyListValue(std::int64_t number) : value_(number) {}
  PropertyListValue(int number) : value_(std::int64_t{number}) {}
  PropertyListValue(double number) : value_(number) {}
  PropertyListValue(bool flag) : value_(flag) {}
  PropertyListValue(Array items) : value_(std::move(items)) {}

  const Storage& storage() const { return value_; }
  // The stored alternative, or nullptr when the value holds another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // JSON form: the value itself (integers stay integers, reals stay reals).
  // Objects and null are refused when reading.
  Json toJson() const;
  static PropertyListValue fromJson(const Json& json);

  friend bool operator==(const PropertyListValue& a, const PropertyListValue& b);

 private:
  Storage value_;
};

// A dictionary of property-list values, keyed by text.
using PropertyListDictionary = std::map<std::string, PropertyListValue>;

}  // namespace hx
