#pragma once

#include <memory>
#include <string>

#include "core/protocol/https_exchange.h"
#include "platform/net/https_client.h"

namespace hx {
class EventLoop;
class LoopThread;
}  // namespace hx

namespace hx::net {

// HTTPS for code on an event loop: each exchange runs on a thread of its own
// with the blocking client, one after the other, and its completion runs on
// `loop`. Completions of exchanges still running when this object goes are
// dropped; the destructor waits for the running one to end (its time-out
// bounds the wait).
class ThreadedHttpsExchange final : public HttpsExchange {
 public:
  ThreadedHttpsExchange(EventLoop& loop, std::unique_ptr<HttpsClient> client, std::string threadName);
  ~ThreadedHttpsExchange() override;

  void send(const HttpsRequest& request, Completion done) override;

 private:
  EventLoop& loop_;
  std::shared_ptr<HttpsClient> client_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::unique_ptr<LoopThread> worker_;
};

}  // namespace hx::net
