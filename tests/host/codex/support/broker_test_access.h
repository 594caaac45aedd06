#pragma once

// Hands a broker under test a transport without going through its connection
// strategy, and its parts (item stream, submission queue, subscriptions, ...)
// to the tests of their own operations.

#include <memory>
#include <optional>
#include <string>
#include <utility>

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
  static CodexThreadRetention& retention(HostCodexBroker& broker) { return broker.retention_; }
  static CodexConnection& connection(HostCodexBroker& broker) { return *broker.connection_; }
  static CodexThreadRegistry& threads(HostCodexBroker& broker) { return broker.threads_; }
  static CodexThreadSubscriptions& subscriptions(HostCodexBroker& broker) {
    return *broker.subscriptions_;
  }

  // The broker's inner operations, each checked on its own.
  static void beginTurn(HostCodexBroker& broker, const std::string& threadID, const std::string& turnID,
                        const std::optional<Uuid>& clientMessageID) {
    broker.beginTurn(threadID, turnID, clientMessageID);
  }
  static void handleServerRequest(HostCodexBroker& broker, const RPCValue& id, const std::string& method,
                                  const RPCObject& params) {
    broker.handleServerRequest(id, method, params);
  }
};

inline CodexItemStream& brokerItems(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::items(broker); }
inline CodexSubmissionQueue& brokerQueue(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::queue(broker); }
inline CodexApprovals& brokerApprovals(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::approvals(broker); }
inline CodexCatalog& brokerCatalog(HostCodexBroker& broker) { return HostCodexBrokerTestAccess::catalog(broker); }
inline CodexThreadRetention& brokerRetention(HostCodexBroker& broker) {
  return HostCodexBrokerTestAccess::retention(broker);
}
inline CodexConnection& brokerConnection(HostCodexBroker& broker) {
  return HostCodexBrokerTestAccess::connection(broker);
}
inline CodexThreadRegistry& brokerThreads(HostCodexBroker& broker) {
  return HostCodexBrokerTestAccess::threads(broker);
}
inline CodexThreadSubscriptions& brokerSubscriptions(HostCodexBroker& broker) {
  return HostCodexBrokerTestAccess::subscriptions(broker);
}

}  // namespace hx
