#pragma once

#include "core/protocol/https_exchange.h"

namespace hx::net {

// Blocks the calling thread until the response is read or the time-out ends.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Throws HttpsTransportError when no response arrives.
  virtual HttpsResponse send(const HttpsRequest& request) = 0;
};

}  // namespace hx::net
