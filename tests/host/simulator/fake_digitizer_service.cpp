#include "tests/host/simulator/fake_digitizer_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace hx::test {

FakeDigitizerService::FakeDigitizerService(std::filesystem::path socket, Answer answer)
    : socket_(std::move(socket)), answer_(answer) {
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0)
    throw std::runtime_error("the fake digitizer service cannot listen at " + socket_.string());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stop_[0] = UniqueFd(ends[0]);
  stop_[1] = UniqueFd(ends[1]);
  thread_ = std::thread([this] { serve(); });
}

FakeDigitizerService::~FakeDigitizerService() {
  stop_[1].reset();
  thread_.join();
}

std::vector<Json> FakeDigitizerService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeDigitizerService::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

void FakeDigitizerService::hangUp() {
  const int fd = connection_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void FakeDigitizerService::serve() {
  // Waits for `fd` or the end of the test; false at the end.
  const auto wait = [this](int fd) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0) {
    }
    return (entries[1].revents & (POLLIN | POLLHUP)) == 0;
  };
  // One connection at a time, each to its end.
  while (wait(listener_.get())) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ended_ = false;
    connection_ = connection.get();
    std::string buffer;
    char chunk[4096];
    while (wait(connection.get())) {
      const ssize_t count = ::read(connection.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(count));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        Json message = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        const bool barrier = message.is_object() && message.value("isBarrier", false);
        {
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(message));
        }
        if (barrier) answer(connection.get());
      }
    }
    connection_ = -1;
    ended_ = true;
  }
}

void FakeDigitizerService::answer(int connection) {
  switch (answer_) {
    case Answer::dictionary:
      (void)writeAll(connection, bytesOf("{}\n"));
      break;
    case Answer::error:
      (void)writeAll(connection, bytesOf("\"connection interrupted\"\n"));
      break;
    case Answer::none:
      break;
    case Answer::hangUp:
      ::shutdown(connection, SHUT_RDWR);
      break;
  }
}

void FakeLegacyClient::send(const LegacyHidMessage& message,
                            std::function<void(bool failed)> done) {
  std::lock_guard lock(log_->mutex);
  if (log_->throwOnSend) throw std::runtime_error("the legacy client refused the message");
  log_->sent.push_back(message);
  done(log_->fail);
}

std::optional<std::string> FakeSimulatorDevice::serviceSocket(std::string_view feature) {
  askedFeatures.emplace_back(feature);
  return service;
}

std::unique_ptr<LegacyHidClient> FakeSimulatorDevice::legacyClient(
    const std::string& developerDirectory) {
  legacyFolders.push_back(developerDirectory);
  if (!legacy) return nullptr;
  return std::make_unique<FakeLegacyClient>(legacy);
}

std::shared_ptr<SimulatorDevice> FakeSimulatorRuntime::device(const std::string& developerDirectory,
                                                              const Uuid& id) {
  askedFolders.push_back(developerDirectory);
  if (throws) throw std::runtime_error("the device set cannot be read");
  const auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

}  // namespace hx::test
