#pragma once

#include "platform/net/https_client.h"

namespace hx::test {

// An exchange made with the blocking client on the caller's thread, for tests
// whose thread has no loop to keep free meanwhile: `done` runs before send()
// returns.
class BlockingHttpsExchange final : public net::HttpsExchange {
 public:
  explicit BlockingHttpsExchange(net::HttpsClient& client) : client_(client) {}

  void send(const net::HttpsRequest& request, Completion done) override {
    try {
      done({client_.send(request), {}});
    } catch (const net::HttpsTransportError& e) {
      done({std::nullopt, e.what()});
    }
  }

 private:
  net::HttpsClient& client_;
};

}  // namespace hx::test
