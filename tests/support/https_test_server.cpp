#include "tests/support/https_test_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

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

std::string readLine(int fd, int timeoutMs) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("test server did not start");
    char c;
    if (read(fd, &c, 1) != 1) throw std::runtime_error("test server ended before it listened");
    line += c;
  }
  return line;
}

}  // namespace

HttpsTestServer::HttpsTestServer(Certificate certificate) {
  const auto dir = dir_.path();
  makeAuthority(dir, "ca");
  switch (certificate) {
    case Certificate::loopback:
      makeServerCertificate(dir, "ca", "IP:127.0.0.1,DNS:localhost");
      break;
    case Certificate::otherName:
      makeServerCertificate(dir, "ca", "DNS:other.invalid");
      break;
    case Certificate::unknownAuthority:
      makeAuthority(dir, "stranger");
      makeServerCertificate(dir, "stranger", "IP:127.0.0.1,DNS:localhost");
      break;
  }
  std::filesystem::create_directory(dir / "files");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (sourceRoot() / "tests/support/https_test_server.mjs").string();
  const std::string cert = (dir / "server.pem").string();
  const std::string key = (dir / "server.key").string();
  const std::string files = (dir / "files").string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), files.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  try {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    port_ = std::stoi(readLine(out[0], 20000));
  } catch (...) {
    close(out[0]);
    stop();
    throw;
  }
  close(out[0]);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

void HttpsTestServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string HttpsTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsTestServer::setFile(std::string_view name, std::string_view content) const {
  writeText(dir_.path() / "files" / std::string(name), content);
}

}  // namespace hx::test
