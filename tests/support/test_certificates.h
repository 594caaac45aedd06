#pragma once

#include <filesystem>
#include <string>

namespace hx::test {

// Which server certificate a test's TLS peer presents.
enum class TestCertificate {
  loopback,          // issued by the test authority for 127.0.0.1 and localhost
  otherName,         // issued by the test authority for another host name only
  unknownAuthority,  // for 127.0.0.1 and localhost, issued by an authority nobody trusts
};

// PEM files made with the openssl command line: the authority that clients
// trust, and the server's certificate and key.
struct TestCertificateFiles {
  std::filesystem::path authority;
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Makes the files in `dir` (which must exist). Throws std::runtime_error when
// openssl fails.
TestCertificateFiles makeTestCertificates(const std::filesystem::path& dir, TestCertificate kind);
// The same, with the server's certificate issued by the test authority for
// the IPv4 address `address` (a server in a test's network namespace).
TestCertificateFiles makeTestCertificatesFor(const std::filesystem::path& dir,
                                             const std::string& address);

}  // namespace hx::test
