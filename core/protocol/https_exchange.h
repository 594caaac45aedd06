#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace hx::net {

// One HTTPS exchange. Redirects are never followed: a 3xx answer is the response.
struct HttpsRequest {
  std::string method = "GET";
  // Absolute "https://host[:port]/path[?query]" address.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole exchange: name lookup, connection, TLS handshake, request and response.
  std::chrono::milliseconds timeout{12000};
  // Reading stops once the body grows past this many bytes.
  std::size_t maxBodyBytes = 65536;
};

struct HttpsResponse {
  int status = 0;
  // Only the first maxBodyBytes bytes when bodyOverLimit is set.
  std::string body;
  bool bodyOverLimit = false;
};

// No HTTP response arrived: bad address, name lookup, connection, TLS handshake
// or certificate check, time-out, or a stream that is not HTTP.
class HttpsTransportError : public Error {
 public:
  using Error::Error;
};

// What one exchange came to: the response, or why none arrived.
struct HttpsResult {
  std::optional<HttpsResponse> response;
  std::string failure;  // for the log, when there is no response
};

// HTTPS for code that must not block its thread (the model loop): send()
// returns at once, and `done` runs once the exchange ends, on the thread the
// implementation documents (the host's: its model loop). `done` may also run
// before send() returns.
class HttpsExchange {
 public:
  using Completion = std::function<void(HttpsResult)>;
  virtual ~HttpsExchange() = default;
  virtual void send(const HttpsRequest& request, Completion done) = 0;
};

}  // namespace hx::net
