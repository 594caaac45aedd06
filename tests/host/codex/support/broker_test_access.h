#pragma once

// Hands a broker under test a transport without going through its connection
// strategy, and its item stream and submission queue to the tests of their
// own operations.

#include <memory>

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

struct HostCodexBrokerTestAccess {
  static void setConnection(HostCodexBroker& broker, std::shared_ptr<CodexRPCTransport> transport) {
    broker.connection_->current_ = std::move(transport);
  }
  static CodexItemStream& items(HostCodexBroker& broker) { return broker.items_; }
  static CodexSubmissionQueue& queue(HostCodexBroker& broker) { return *broker.queue_; }
  static CodexApprovals& approvals(HostCodexBroker& broker) { return broker.approvals_; }
  static CodexCatalog& catalog(HostCodexBroker& broker) { return *broker.catalog_; }
};

inline CodexItemStream& brokerItems(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::items(broker); }
inline CodexSubmissionQueue& brokerQueue(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::queue(broker); }
inline CodexApprovals& brokerApprovals(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::approvals(broker); }
inline CodexCatalog& brokerCatalog(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::catalog(broker); }

}  // namespace hx
