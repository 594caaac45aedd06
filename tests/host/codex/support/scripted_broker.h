#pragma once

// A broker under test on a scripted transport: the calls it makes are
// recorded, their answers come from the script, and its events are kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx::test {

class ScriptedBrokerTest : public testing::Test {
 protected:
  void TearDown() override {
    if (broker) broker->stop();
  }

  // Makes the broker with these options; `connected`: already on the
  // scripted transport, else it connects through its options.
  void makeBroker(HostCodexBroker::Options options, bool connected = true);
  // A fresh broker state on the same transport, with no calls, answers or
  // events kept.
  void reset();

  // The next call is answered with this result, or refused with this error.
  void answer(Json result);
  void fail(std::int64_t code, const std::string& message);

  // The methods the broker called, in order; the parameters of one method's.
  std::vector<std::string> methods() const;
  std::vector<Json> paramsOf(const std::string& method) const;

  template <class E>
  std::vector<E> eventsOf() const {
    std::vector<E> out;
    for (const HostCodexBroker::Event& event : events) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }

  ManualEventLoop loop;
  std::shared_ptr<FakeRPCTransport> transport = std::make_shared<FakeRPCTransport>();
  std::shared_ptr<HostCodexBroker> broker;
  std::vector<HostCodexBroker::Event> events;
};

}  // namespace hx::test
