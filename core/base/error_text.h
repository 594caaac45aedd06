#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace hx {

// The text of a caught failure: what() of a standard exception, else
// `fallback` (something thrown that is no exception at all).
inline std::string errorText(const std::exception_ptr& failure, std::string_view fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace hx
