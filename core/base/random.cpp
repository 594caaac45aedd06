#include "core/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/base/error.h"

namespace hx {

void fillRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Requests above 256 bytes may return short or be interrupted by a signal.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("secure random source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  fillRandom(out);
  return out;
}

}  // namespace hx
