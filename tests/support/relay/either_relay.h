#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/trust/relay_device.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/relay/halvix_relay_process.h"

namespace hx::test {

enum class RelayKind { halvix, node };

// HalvixRelay or the Node test relay, as the clients see either: for road
// tests that run through both. What only the Node relay can do (faults,
// events) is reached through node().
class EitherRelay {
 public:
  explicit EitherRelay(RelayKind kind) {
    if (kind == RelayKind::halvix) {
      halvix_.emplace();
    } else {
      node_.emplace();
    }
  }
  RelayKind kind() const { return halvix_ ? RelayKind::halvix : RelayKind::node; }
  std::string origin() const { return halvix_ ? halvix_->origin() : node_->origin(); }
  std::filesystem::path caFile() const { return halvix_ ? halvix_->caFile() : node_->caFile(); }
  net::WebSocketOptions socketOptions() const { return halvix_ ? halvix_->socketOptions() : node_->socketOptions(); }
  void registerClient(const RelayDevice& device) {
    if (halvix_) {
      halvix_->registerClient(device);
    } else {
      node_->registerClient(device);
    }
  }
  HalvixRelayProcess& halvix() { return *halvix_; }
  FakeRelay& node() { return *node_; }

 private:
  std::optional<HalvixRelayProcess> halvix_;
  std::optional<FakeRelay> node_;
};

}  // namespace hx::test
