// Frames a relay receives, before and after authentication: each line of the
// input goes to a new connection (first byte '0'), the host's ready
// connection ('1') or a ready device's ('2'). The relay must answer with
// relay messages only, never write after a close, and keep its tables
// whole (no crash, no leak).
#include "core/codec/base64.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/relay_fuzz_world.h"
#include "services/relay/route_scan.h"

namespace {

// The quick reading of a route takes only what the full reading reads alike.
void checkQuickReading(std::string_view frame) {
  const auto quick = hx::relay::scanRoute(frame);
  if (!quick) return;
  const auto full = hx::fuzz::parsed(frame);
  if (!full || !full->is_object()) std::abort();
  const auto same = [&](const char* key, std::string_view value) {
    const auto found = full->find(key);
    if (found == full->end() || !found->is_string() || found->get<std::string>() != value) std::abort();
  };
  same("type", "route");
  same("to", quick->to);
  same("toEndpoint", quick->toEndpoint);
  same("payload", quick->payload);
  // The relay passes on only the payloads the devices' decoder reads.
  if (hx::isCanonicalBase64(quick->payload) != hx::base64Decode(quick->payload).has_value())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hx::fuzz::RelayFuzzWorld world;
  std::string_view input = hx::fuzz::text(data, size);
  auto fresh = std::make_shared<hx::fuzz::CheckingPeer>();
  const auto freshID = world.core->open(fresh, "198.51.100.7");
  // The host and the device are connected anew where an input ended them,
  // and the invitation opened again: an input may revoke the device or
  // replace the invitation.
  if (world.host->closed) world.host = world.connect(world.hostKey, world.hostRecord, "desktop");
  world.reinvite();
  auto device = world.connectClient();
  const hx::relay::ConnectionID deviceID = world.lastID;
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (line.empty()) continue;
    const std::string_view frame = line.substr(1);
    checkQuickReading(frame);
    switch (line.front()) {
      case '0':
        if (freshID) world.core->receive(*freshID, frame);
        break;
      case '1':
        if (!world.host->closed) world.core->receive(world.hostID, frame);
        break;
      default:
        if (!device->closed) world.core->receive(deviceID, frame);
        break;
    }
  }
  if (freshID) world.core->closed(*freshID);
  world.core->closed(deviceID);
  // Store rows for devices the input paired stay bounded: one device.
  if (world.store.clients(std::nullopt).size() > 1) std::abort();
  return 0;
}
