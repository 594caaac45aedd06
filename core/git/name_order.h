#pragma once

#include <string_view>

namespace hx::detail {

// Whether `a` comes before `b` in the order a file manager lists names in for
// the user's locale: case and character width count only between names that
// differ in nothing else, and runs of digits compare by value.
bool namesInOrder(std::string_view a, std::string_view b);

}  // namespace hx::detail
