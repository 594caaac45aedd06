#include "tests/support/thrown_fault.h"

namespace hx::test {

std::optional<ConnectionFault> thrownFault(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConnectionFault& fault) {
    return fault;
  }
  return std::nullopt;
}

}  // namespace hx::test
