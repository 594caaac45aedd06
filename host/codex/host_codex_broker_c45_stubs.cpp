// C45-TEMPORARY: stand-ins for the thread area's operations until it merges.
#include "host/codex/host_codex_broker.h"

namespace hx {

Task<void> HostCodexBroker::unsubscribeThread(std::string threadID) {
  ThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->subscribed || state->activeTurnID || !connection_) co_return;
  state->subscribed = false;
  RPCObject params;
  params.value["threadId"] = threadID;
  auto connection = connection_;
  try {
    co_await connection->call("thread/unsubscribe", std::move(params));
  } catch (const std::exception&) {
  }
}
void HostCodexBroker::startRolloutWatcher(const std::string&) {}
void HostCodexBroker::stopRolloutWatcher(const std::string&) {}

}  // namespace hx
