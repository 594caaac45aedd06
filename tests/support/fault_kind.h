#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "core/protocol/connection_fault.h"

namespace hx::test {

// The `Fault` that `call` throws, or nothing when it returns normally. Other
// exceptions pass through and fail the test.
template <class Fault = ConnectionFault, class Call>
std::optional<Fault> thrownFault(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Fault& fault) {
    return fault;
  }
  return std::nullopt;
}

// The kind of the `Fault` that `call` throws, or nothing.
template <class Fault, class Call>
std::optional<typename Fault::Kind> faultKindOf(Call&& call) {
  const auto fault = thrownFault<Fault>(std::forward<Call>(call));
  return fault ? std::optional(fault->kind()) : std::nullopt;
}

}  // namespace hx::test
