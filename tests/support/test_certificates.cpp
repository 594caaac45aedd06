#include "tests/support/test_certificates.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

void run(const std::string& command) {
  int status = 0;
  const std::string output = runCommand(command + " 2>&1", &status);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A P-256 authority named `name` in <dir>/<name>.pem and .key.
void makeAuthority(const std::filesystem::path& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
      name + "' -keyout " + quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")));
}

// server.pem and server.key issued by `authority` for the given subjectAltName.
void makeServerCertificate(const std::filesystem::path& dir, const std::string& authority,
                           std::string_view altNames) {
  writeText(dir / "server.ext",
            "subjectAltName=" + std::string(altNames) +
                "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=halvix test server'"
      " -keyout " + quoted(dir / "server.key") + " -out " + quoted(dir / "server.csr"));
  run("openssl x509 -req -days 2 -in " + quoted(dir / "server.csr") + " -CA " +
      quoted(dir / (authority + ".pem")) + " -CAkey " + quoted(dir / (authority + ".key")) +
      " -CAcreateserial -extfile " + quoted(dir / "server.ext") + " -out " +
      quoted(dir / "server.pem"));
}

}  // namespace

TestCertificateFiles makeTestCertificates(const std::filesystem::path& dir, TestCertificate kind) {
  makeAuthority(dir, "ca");
  switch (kind) {
    case TestCertificate::loopback:
      makeServerCertificate(dir, "ca", "IP:127.0.0.1,DNS:localhost");
      break;
    case TestCertificate::otherName:
      makeServerCertificate(dir, "ca", "DNS:other.invalid");
      break;
    case TestCertificate::unknownAuthority:
      makeAuthority(dir, "stranger");
      makeServerCertificate(dir, "stranger", "IP:127.0.0.1,DNS:localhost");
      break;
  }
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

TestCertificateFiles makeTestCertificatesFor(const std::filesystem::path& dir,
                                             const std::string& address) {
  makeAuthority(dir, "ca");
  makeServerCertificate(dir, "ca", "IP:" + address);
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace hx::test
