#include "tests/support/wayland/wayland_test_client.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tests/support/child_end.h"

namespace hx::test {

WaylandTestClient::WaylandTestClient(const MutterSession& session)
    : child_(startDesktopChild(session, {HX_WAYLAND_TEST_CLIENT})) {
  if (!waitFor("shown ", 20'000)) {
    endChild(child_.pid, SIGTERM, 2'000);
    throw std::runtime_error("the Wayland test client did not show its window");
  }
}

WaylandTestClient::~WaylandTestClient() {
  close(child_.input);
  endChild(child_.pid, 0, 2'000);
  close(child_.output);
}

void WaylandTestClient::readAvailable(int limitMs) {
  pollfd p{child_.output, POLLIN, 0};
  if (poll(&p, 1, limitMs) <= 0) return;
  char chunk[4096];
  const ssize_t got = read(child_.output, chunk, sizeof chunk);
  if (got <= 0) return;
  pending_.append(chunk, std::size_t(got));
  for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
}

std::optional<std::string> WaylandTestClient::waitFor(const std::string& prefix, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    for (std::size_t i = next_; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) {
        next_ = i + 1;
        return lines_[i];
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A zero limit still takes what the client wrote so far.
    const std::size_t before = lines_.size();
    readAvailable(int(std::max<std::int64_t>(left.count(), 0)));
    if (left.count() <= 0 && lines_.size() == before) return std::nullopt;
  }
}

const std::vector<std::string>& WaylandTestClient::lines() {
  readAvailable(0);
  return lines_;
}

bool WaylandTestClient::paint(std::uint32_t background, const std::vector<Fill>& fills) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "%06x", background & 0xffffffu);
  std::string line = std::string("paint ") + colour;
  for (const auto& fill : fills) {
    std::snprintf(colour, sizeof colour, "%06x", fill.colour & 0xffffffu);
    line += " " + std::to_string(fill.x) + " " + std::to_string(fill.y) + " " + std::to_string(fill.width) + " " +
            std::to_string(fill.height) + " " + colour;
  }
  line += "\n";
  return write(child_.input, line.data(), line.size()) == ssize_t(line.size());
}

bool WaylandTestClient::copy(const std::string& text) {
  const std::string line = "copy " + text + "\n";
  if (write(child_.input, line.data(), line.size()) != ssize_t(line.size())) return false;
  return waitFor("copied").has_value();
}

}  // namespace hx::test
