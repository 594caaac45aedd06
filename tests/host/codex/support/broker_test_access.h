#pragma once

// Hands a broker under test a transport without going through its connection
// strategy.

#include <memory>

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

struct HostCodexBrokerTestAccess {
  static void setConnection(HostCodexBroker& broker, std::shared_ptr<CodexRPCTransport> transport) {
    broker.connection_->current_ = std::move(transport);
  }
};

}  // namespace hx
