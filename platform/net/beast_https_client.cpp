#include "platform/net/beast_https_client.h"

#include <array>
#include <cstdint>
#include <limits>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>

#include "platform/net/tls_peer.h"

namespace hx::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Address {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port = "443";
  std::string hostHeader;
  std::string target = "/";
  bool isIpLiteral = false;
};

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  std::string text = "HTTPS ";
  text += what;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  throw HttpsTransportError(text);
}

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0 && value <= 65535;
}

// Only what an exchange needs: the authority and the request target. User
// information is refused so that no credential travels in an address.
Address parseAddress(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) fail("address is not https", url);
  std::string_view rest = url.substr(scheme.size());
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  Address address;
  if (authorityEnd != std::string_view::npos) {
    address.target = std::string(rest.substr(authorityEnd));
    if (address.target.front() == '?') address.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) fail("address carries user information");
  address.hostHeader = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) fail("address has a malformed host", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) fail("address has a malformed host", url);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) fail("address has no host", url);
  if (!port.empty() || authority.ends_with(':')) {
    if (!isPort(port)) fail("address has an invalid port", url);
    address.port = std::string(port);
  }
  address.host = std::string(host);
  error_code ec;
  asio::ip::make_address(address.host, ec);
  address.isIpLiteral = !ec;
  return address;
}

// Runs one asynchronous step to completion on this thread. The deadline timer
// shares the context, so a step that outlives the exchange's time-out is
// cancelled from inside the loop.
template <class Initiate>
error_code runStep(asio::io_context& io, Initiate initiate) {
  std::optional<error_code> result;
  initiate([&result](error_code ec, auto&&...) { result = ec; });
  while (!result && io.run_one() > 0) {
  }
  return result.value_or(asio::error::operation_aborted);
}

class Exchange {
 public:
  Exchange(const HttpsRequest& request, const BeastHttpsClient::Options& options)
      : request_(request), address_(parseAddress(request.url)) {
    const std::string trustError =
        detail::requirePeerCertificates(tls_.native_handle(), options.trustedCertificates);
    if (!trustError.empty()) fail("trust store could not be loaded", trustError);
    stream_.emplace(io_, tls_);
    if (!detail::expectPeerName(stream_->native_handle(), address_.host, address_.isIpLiteral)) {
      fail("address could not be checked", address_.host);
    }
  }

  HttpsResponse run() {
    deadline_.expires_after(request_.timeout);
    deadline_.async_wait([this](error_code ec) {
      if (ec) return;
      timedOut_ = true;
      resolver_.cancel();
      error_code ignored;
      stream_->next_layer().close(ignored);
    });

    tcp::resolver::results_type endpoints;
    check("name lookup", runStep(io_, [&](auto done) {
            resolver_.async_resolve(address_.host, address_.port,
                                    [&endpoints, done](error_code ec, auto results) {
                                      endpoints = std::move(results);
                                      done(ec);
                                    });
          }));
    check("connection", runStep(io_, [&](auto done) {
            asio::async_connect(stream_->next_layer(), endpoints, done);
          }));
    check("TLS handshake", runStep(io_, [&](auto done) {
            stream_->async_handshake(ssl::stream_base::client, done);
          }));
    writeRequest();
    HttpsResponse response = readResponse();
    deadline_.cancel();
    return response;
  }

 private:
  void check(std::string_view step, error_code ec) {
    if (timedOut_) fail("request timed out");
    if (ec) fail(std::string(step) + " failed", ec.message());
  }

  void writeRequest() {
    const http::verb verb = http::string_to_verb(request_.method);
    if (verb == http::verb::unknown) fail("method is not known", request_.method);
    http::request<http::string_body> message{verb, address_.target, 11};
    message.set(http::field::host, address_.hostHeader);
    message.set(http::field::connection, "close");
    for (const auto& [name, value] : request_.headers) message.set(name, value);
    message.body() = request_.body;
    message.prepare_payload();
    check("request", runStep(io_, [&](auto done) { http::async_write(*stream_, message, done); }));
  }

  // The body is read in small pieces so that a long body is refused once it
  // passes the limit, not after it has been taken in whole.
  HttpsResponse readResponse() {
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The limit is counted below. Beast 1.74 compares a Content-Length with an
    // empty optional as larger, so "no limit" has to be the largest number.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    check("response", runStep(io_, [&](auto done) {
            http::async_read_header(*stream_, buffer, parser, done);
          }));
    HttpsResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    std::array<char, 4096> piece;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      error_code ec = runStep(io_, [&](auto done) {
        http::async_read(*stream_, buffer, parser, done);
      });
      if (ec == http::error::need_buffer) ec = {};
      check("response body", ec);
      response.body.append(piece.data(), piece.size() - parser.get().body().size);
      if (response.body.size() > request_.maxBodyBytes) {
        response.body.resize(request_.maxBodyBytes);
        response.bodyOverLimit = true;
        break;
      }
    }
    return response;
  }

  const HttpsRequest& request_;
  Address address_;
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  tcp::resolver resolver_{io_};
  asio::steady_timer deadline_{io_};
  std::optional<ssl::stream<tcp::socket>> stream_;
  bool timedOut_ = false;
};

}  // namespace

HttpsResponse BeastHttpsClient::send(const HttpsRequest& request) {
  Exchange exchange(request, options_);
  return exchange.run();
}

}  // namespace hx::net
