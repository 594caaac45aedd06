#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace hx {

// A setting that could not be kept; what() names the file and the cause.
class UserDefaultsError : public Error {
 public:
  using Error::Error;
};

// The user's settings by key, shared by everything that remembers a choice
// across launches. A value has one kind; reading it as another kind, or a key
// that holds nothing, gives nothing.
//
// Setters throw UserDefaultsError when the change cannot be kept; the stored
// value is then the previous one.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<Bytes> data(std::string_view key) const = 0;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<std::int64_t> integer(std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view key) const = 0;

  virtual void setData(std::string_view key, const Bytes& value) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setInteger(std::string_view key, std::int64_t value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
  virtual void remove(std::string_view key) = 0;
};

}  // namespace hx
