#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "tests/support/test_paths.h"

namespace hx::test {

std::optional<NetworkNamespace> NetworkNamespace::create(std::string* why) {
  static std::atomic<int> counter{0};
  const std::string name = "hx-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int status = 0;
  const std::string output = runCommand("ip netns add " + name + " 2>&1", &status);
  if (status != 0) {
    if (why) *why = "cannot create a network namespace with `ip netns add`: " + output;
    return std::nullopt;
  }
  return NetworkNamespace(name);
}

NetworkNamespace::NetworkNamespace(NetworkNamespace&& other) noexcept
    : name_(std::move(other.name_)) {
  other.name_.clear();
}

NetworkNamespace::~NetworkNamespace() {
  if (!name_.empty()) runCommand("ip netns delete " + name_ + " 2>&1");
}

int NetworkNamespace::run(const std::string& command, std::string* output) const {
  int status = 0;
  std::string text =
      runCommand("ip netns exec " + name_ + " sh -c '" + command + "' 2>&1", &status);
  if (output) *output = std::move(text);
  return status;
}

bool NetworkNamespace::enterOnThisThread(std::string* error) const {
  const std::string path = "/run/netns/" + name_;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    *error = "cannot enter " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace hx::test
