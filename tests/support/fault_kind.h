#pragma once

#include <optional>
#include <utility>

namespace hx::test {

// Runs `call` and gives the kind of the `Fault` it throws, or nothing when it
// returns normally. Other exceptions pass through and fail the test.
template <class Fault, class Call>
std::optional<typename Fault::Kind> faultKindOf(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Fault& fault) {
    return fault.kind();
  }
  return std::nullopt;
}

}  // namespace hx::test
