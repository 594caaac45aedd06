// Bodies of pairing-code look-ups: the relay answers 200 with the open
// invitation's link exactly when the body names its code, else 400, 404 or
// 429, always as JSON nobody may keep.
#include <algorithm>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "fuzz/relay_fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hx::fuzz::RelayFuzzWorld world;
  const std::string_view body = hx::fuzz::text(data, size);
  // From ever new addresses, so that the miss limits rarely stand in the way.
  static std::uint64_t next = 0;
  const std::string address = "addr-" + std::to_string(next++);
  const auto answer = world.core->resolve(body, address);
  const bool noStore = std::ranges::any_of(
      answer.headers, [](const auto& h) { return h.first == "Cache-Control" && h.second == "no-store"; });
  if (!noStore) std::abort();
  const auto json = hx::fuzz::parsed(answer.body);
  if (!json || !json->is_object()) std::abort();
  std::optional<std::string> asked;
  if (const auto request = hx::fuzz::parsed(body); request && request->is_object()) {
    const auto code = request->find("code");
    if (code != request->end() && code->is_string()) asked = code->get<std::string>();
  }
  switch (answer.status) {
    case 200:
      if (asked != world.code || json->value("pairing", "") != world.pairing->encoded()) std::abort();
      break;
    case 400:
      if (asked) std::abort();
      break;
    case 404:
      if (!asked || asked == world.code) std::abort();
      break;
    case 429:
      break;
    default:
      std::abort();
  }
  // Time moves on, and the invitation is made again before it expires.
  world.loop.advance(hx::Seconds(1));
  if (next % 300 == 0) world.reinvite();
  return 0;
}
