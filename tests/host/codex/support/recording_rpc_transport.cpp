#include "tests/host/codex/support/recording_rpc_transport.h"

#include <nlohmann/json.hpp>

#include "host/codex/rpc/studio_errors.h"

namespace hx::test {

std::vector<Json> RecordingRPCTransport::paramsOf(const std::string& method) const {
  std::vector<Json> params;
  for (const Call& call : calls) {
    if (call.method == method) params.push_back(call.params);
  }
  return params;
}

std::optional<std::string> RecordingRPCTransport::serverUserAgent() const {
  if (hideUserAgent) return std::nullopt;
  return server_->serverUserAgent();
}

Task<RPCObject> RecordingRPCTransport::call(std::string method, RPCObject params) {
  calls.push_back(Call{method, params.value});
  if (const auto refusal = refusals.find(method); refusal != refusals.end()) {
    throw StudioCLIError(refusal->second.code, refusal->second.message);
  }
  const std::shared_ptr<CodexRPCTransport> server = server_;
  co_return co_await server->call(std::move(method), std::move(params));
}

}  // namespace hx::test
