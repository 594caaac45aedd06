#include "tests/host/codex/support/fake_rpc_transport.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace hx::test {

Task<RPCObject> FakeRPCTransport::call(std::string method, RPCObject params) {
  calls.push_back(Call{method, params.value});
  if (answers.empty()) throw std::runtime_error("no answer scripted for " + method);
  auto answer = std::move(answers.front());
  answers.pop_front();
  co_return RPCObject(answer(calls.back()));
}

void FakeRPCTransport::respond(const RPCValue& id, const RPCObject& result) {
  responses.push_back(Response{id.value, result.value});
}

void FakeRPCTransport::respondError(const RPCValue& id, std::int64_t code, const std::string& message) {
  errors.push_back(Response{id.value, Json{{"code", code}, {"message", message}}});
}

}  // namespace hx::test
