#include "platform/net/threaded_https_exchange.h"

#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_thread.h"

namespace hx::net {

ThreadedHttpsExchange::ThreadedHttpsExchange(EventLoop& loop, std::unique_ptr<HttpsClient> client,
                                             std::string threadName)
    : loop_(loop), client_(std::move(client)), worker_(std::make_unique<LoopThread>(std::move(threadName))) {}

ThreadedHttpsExchange::~ThreadedHttpsExchange() { worker_.reset(); }

void ThreadedHttpsExchange::send(const HttpsRequest& request, Completion done) {
  worker_->loop().post([&loop = loop_, client = client_, alive = std::weak_ptr<char>(alive_), request,
                        done = std::move(done)]() mutable {
    HttpsResult result;
    try {
      result.response = client->send(request);
    } catch (const HttpsTransportError& e) {
      result.failure = e.what();
    } catch (const std::exception& e) {
      result.failure = e.what();
    }
    // The owner checks `alive` on its own loop, where it is destroyed.
    loop.post([alive, result = std::move(result), done = std::move(done)]() mutable {
      if (!alive.expired()) done(std::move(result));
    });
  });
}

}  // namespace hx::net
