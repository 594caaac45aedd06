#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx::test {

// A Node HTTPS server on 127.0.0.1 (tests/support/https_test_server.mjs) with
// certificates made for the test by the openssl command line. Clients trust
// caFile(); the server's certificate is chosen by Certificate.
class HttpsTestServer {
 public:
  using Certificate = TestCertificate;

  explicit HttpsTestServer(Certificate certificate = Certificate::loopback);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  int port() const { return port_; }
  // PEM of the test authority that clients should trust.
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
  // Content served under "/file-<name>/...".
  void setFile(std::string_view name, std::string_view content) const;

 private:
  void stop();

  TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace hx::test
