#pragma once

// A Codex transport that answers calls from a script and records what it was
// asked and what it sent, for unit tests of the broker.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/rpc/codex_rpc_transport.h"

namespace hx::test {

class FakeRPCTransport final : public CodexRPCTransport {
 public:
  struct Call {
    std::string method;
    Json params;
  };
  struct Response {
    Json id;
    Json result;
  };

  bool alive = true;
  bool shared = false;
  std::optional<std::string> userAgent;
  // Answers the calls in order: an object is the result; a function may
  // throw instead.
  std::deque<std::function<Json(const Call&)>> answers;

  std::vector<Call> calls;
  std::vector<Response> responses;
  std::vector<Response> errors;

  bool isAlive() const override { return alive; }
  bool isShared() const override { return shared; }
  std::optional<std::string> serverUserAgent() const override { return userAgent; }
  Task<RPCObject> call(std::string method, RPCObject params) override;
  void respond(const RPCValue& id, const RPCObject& result) override;
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message) override;
  void close() override { alive = false; }
};

}  // namespace hx::test
