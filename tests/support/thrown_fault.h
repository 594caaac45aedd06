#pragma once

#include <functional>
#include <optional>

#include "core/protocol/connection_fault.h"

namespace hx::test {

// The ConnectionFault that `action` throws, or nothing when it returns.
// Other exceptions pass through.
std::optional<ConnectionFault> thrownFault(const std::function<void()>& action);

}  // namespace hx::test
