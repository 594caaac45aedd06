#pragma once

#include <filesystem>
#include <optional>

#include "platform/net/https_client.h"

namespace hx::net {

// HTTPS over TLS 1.2 or later with the peer's certificate chain and host name
// (or IP address) checked. Each exchange uses its own connection and keeps
// nothing afterwards: no cookies, no cache, no connection reuse.
class BeastHttpsClient final : public HttpsClient {
 public:
  struct Options {
    // PEM file of the certificate authorities to trust; the system's trust
    // store when absent.
    std::optional<std::filesystem::path> trustedCertificates;
  };

  BeastHttpsClient() = default;
  explicit BeastHttpsClient(Options options) : options_(std::move(options)) {}

  HttpsResponse send(const HttpsRequest& request) override;

 private:
  Options options_;
};

}  // namespace hx::net
