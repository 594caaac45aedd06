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
  const TestCertificateFiles files = makeTestCertificates(dir, certificate);
  std::filesystem::create_directory(dir / "files");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (sourceRoot() / "tests/support/https_test_server.mjs").string();
  const std::string cert = files.certificate.string();
  const std::string key = files.key.string();
  const std::string served = (dir / "files").string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), served.c_str(), nullptr);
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
  const auto path = dir_.path() / "files" / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace hx::test
