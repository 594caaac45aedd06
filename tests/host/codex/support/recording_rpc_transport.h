#pragma once

// A view of a real Codex transport for tests of the broker: it records every
// call the broker makes, can answer chosen methods with an error of its own
// instead of the server, and can hide the server's user agent. Handed to the
// broker through its transport factory; the test keeps the real transport,
// its callbacks and its life (closing the view leaves the server running).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/rpc/codex_rpc_transport.h"

namespace hx::test {

class RecordingRPCTransport final : public CodexRPCTransport {
 public:
  struct Call {
    std::string method;
    Json params;
  };
  struct Refusal {
    std::int64_t code = -32601;
    std::string message;
  };

  explicit RecordingRPCTransport(std::shared_ptr<CodexRPCTransport> server)
      : server_(std::move(server)) {}

  // Methods answered with this error, without reaching the server.
  std::map<std::string, Refusal> refusals;
  bool hideUserAgent = false;
  std::vector<Call> calls;

  // The calls of one method, in order.
  std::vector<Json> paramsOf(const std::string& method) const;

  bool isAlive() const override { return !closed_ && server_->isAlive(); }
  bool isShared() const override { return server_->isShared(); }
  std::optional<std::string> serverUserAgent() const override;
  Task<RPCObject> call(std::string method, RPCObject params) override;
  void respond(const RPCValue& id, const RPCObject& result) override {
    server_->respond(id, result);
  }
  void respondError(const RPCValue& id, std::int64_t code, const std::string& message) override {
    server_->respondError(id, code, message);
  }
  void close() override { closed_ = true; }

 private:
  std::shared_ptr<CodexRPCTransport> server_;
  bool closed_ = false;
};

}  // namespace hx::test
