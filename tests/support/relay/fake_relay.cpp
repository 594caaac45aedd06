#include "tests/support/relay/fake_relay.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

// A device peer answers within a second when its machine is idle; a machine
// busy with the rest of the suite (sanitized hosts, compositors, browsers)
// has been seen to keep it from answering for over 30 s.
constexpr int kDeviceAnswerLimitMs = 90000;

std::vector<std::string> relayCommand(const FakeRelay::Options& options,
                                      const std::optional<TestCertificateFiles>& certificates) {
  std::vector<std::string> argv = nodeScript("relay/fake_relay.mjs");
  if (certificates) {
    argv.insert(argv.end(), {"--tls", certificates->certificate.string(), certificates->key.string()});
  }
  argv.insert(argv.end(), {"--host-approval", options.hostApproval});
  return argv;
}

std::vector<std::string> deviceCommand(const std::filesystem::path& caFile, const std::string& name) {
  std::vector<std::string> argv = nodeScript("relay/relay_device.mjs");
  if (!caFile.empty()) argv.insert(argv.end(), {"--ca", caFile.string()});
  argv.insert(argv.end(), {"--name", name});
  return argv;
}

}  // namespace

FakeRelay::FakeRelay(Options options) {
  if (options.tls) certificates_ = makeTestCertificates(dir_.path(), *options.tls);
  peer_.emplace(relayCommand(options, certificates_), 30000);
  const Json started = peer_->greeting();
  origin_ = started.at("origin").get<std::string>();
  port_ = started.at("port").get<int>();
}

Json FakeRelay::control(const Json& request) {
  Json answer = peer_->request(request);
  if (answer.contains("error")) {
    throw std::runtime_error("fake relay refused " + request.dump() + ": " + answer.dump());
  }
  return answer;
}

Json FakeRelay::waitFor(const Json& pattern, std::int64_t since, int timeoutMs) {
  const Json answer = control({{"op", "waitFor"}, {"match", pattern}, {"since", since},
                               {"timeoutMs", timeoutMs}});
  if (!answer.contains("event")) {
    throw std::runtime_error("the fake relay saw no event like " + pattern.dump());
  }
  return answer.at("event");
}

Json FakeRelay::waitFor(EventLoop& loop, const Json& pattern, std::int64_t since, Seconds limit) {
  std::optional<Json> event;
  loop.runUntil(
      [&] {
        const Json answer = control({{"op", "waitFor"}, {"match", pattern}, {"since", since},
                                     {"timeoutMs", 5}});
        if (answer.contains("event")) event = answer.at("event");
        return event.has_value();
      },
      limit);
  if (!event) throw std::runtime_error("the fake relay saw no event like " + pattern.dump());
  return *event;
}

net::WebSocketOptions FakeRelay::socketOptions() const {
  net::WebSocketOptions options;
  if (certificates_) options.trustedCertificates = certificates_->authority;
  return options;
}

std::int64_t FakeRelay::lastSeq() { return control({{"op", "lastSeq"}}).at("seq").get<std::int64_t>(); }

void FakeRelay::registerClient(const RelayDevicePeer& device, const std::string& hostID) {
  control({{"op", "registerDevice"},
           {"device", {{"id", device.id()},
                       {"name", device.name()},
                       {"publicKey", toJson(device.publicKey())},
                       {"hostID", hostID},
                       {"role", "client"}}}});
}

void FakeRelay::registerClient(const RelayDevice& device) {
  control({{"op", "registerDevice"},
           {"device", {{"id", device.id},
                       {"name", device.name},
                       {"publicKey", toJson(device.publicKey)},
                       {"hostID", device.hostID},
                       {"role", "client"}}}});
}

RelayDevicePeer::RelayDevicePeer(const FakeRelay& relay, EventLoop& loop, const std::string& name)
    : RelayDevicePeer(relay.caFile(), loop, name) {}

RelayDevicePeer::RelayDevicePeer(const std::filesystem::path& caFile, EventLoop& loop, const std::string& name)
    : loop_(loop), peer_(deviceCommand(caFile, name), kDeviceAnswerLimitMs), name_(name) {
  const Json started = peer_.greeting();
  id_ = started.at("id").get<std::string>();
  publicKey_ = fromJson<Bytes>(started.at("publicKey"));
}

Json RelayDevicePeer::request(const Json& request) {
  // The peer blocks its caller, so it is asked from a thread of its own.
  std::optional<Json> answer;
  std::exception_ptr failure;
  std::atomic<bool> answered = false;
  std::thread asking([&] {
    try {
      answer = peer_.request(request);
    } catch (...) {
      failure = std::current_exception();
    }
    answered = true;
  });
  loop_.runUntil([&] { return answered.load(); }, Seconds(kDeviceAnswerLimitMs / 1000.0 + 5));
  asking.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*answer);
}

}  // namespace hx::test
