#include "tests/host/codex/support/scripted_broker.h"

#include "core/codec/json_codec.h"
#include "host/codex/rpc/studio_errors.h"
#include "tests/host/codex/support/broker_test_access.h"

namespace hx::test {

void ScriptedBrokerTest::makeBroker(HostCodexBroker::Options options, bool connected) {
  broker = HostCodexBroker::create(loop, std::move(options));
  broker->onEvent = [this](HostCodexBroker::Event event) { events.push_back(std::move(event)); };
  if (connected) HostCodexBrokerTestAccess::setConnection(*broker, transport);
}

void ScriptedBrokerTest::reset() {
  broker->stop();
  transport->alive = true;
  transport->calls.clear();
  transport->answers.clear();
  events.clear();
  HostCodexBrokerTestAccess::setConnection(*broker, transport);
}

void ScriptedBrokerTest::answer(Json result) {
  transport->answers.push_back([result](const FakeRPCTransport::Call&) { return result; });
}

void ScriptedBrokerTest::fail(std::int64_t code, const std::string& message) {
  transport->answers.push_back(
      [code, message](const FakeRPCTransport::Call&) -> Json { throw StudioCLIError(code, message); });
}

std::vector<std::string> ScriptedBrokerTest::methods() const {
  std::vector<std::string> out;
  for (const FakeRPCTransport::Call& call : transport->calls) out.push_back(call.method);
  return out;
}

std::vector<Json> ScriptedBrokerTest::paramsOf(const std::string& method) const {
  std::vector<Json> out;
  for (const FakeRPCTransport::Call& call : transport->calls) {
    if (call.method == method) out.push_back(call.params);
  }
  return out;
}

}  // namespace hx::test
