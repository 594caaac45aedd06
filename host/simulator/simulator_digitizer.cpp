#include "host/simulator/simulator_digitizer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/codec/json_codec.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

namespace {

// The envelope every message to the service travels in, as one line.
std::string envelope(std::string_view kind, Json payload, bool barrier) {
  Json message = Json::object();
  message["messageType"] = kind;
  message["isBarrier"] = barrier;
  message["featureIdentifier"] = SimulatorDigitizer::kDigitizerFeature;
  message["payload"] = std::move(payload);
  return dumpJson(message) + "\n";
}

Json pointJson(NormalizedPoint point) {
  Json json = Json::object();
  json["x"] = point.x;
  json["y"] = point.y;
  return json;
}

// The legacy client's event type for each phase.
int legacyEventType(int phase) {
  switch (phase) {
    case 0:
      return 1;
    case 1:
      return 6;
    default:
      return 2;
  }
}

constexpr int kLegacyTouchTarget = 50;
constexpr int kLegacyButtonTarget = 51;
constexpr std::uint64_t kConsumerUsagePage = 12;
constexpr std::uint64_t kHomeUsageCode = 64;

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (!fd || path.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

}  // namespace

std::strong_ordering compareVersions(std::string_view a, std::string_view b) {
  const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Runs of digits compare as numbers of any length: without leading
      // zeros, the longer one is larger, else the first differing digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      const std::size_t startA = i;
      const std::size_t startB = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      const std::string_view runA = a.substr(startA, i - startA);
      const std::string_view runB = b.substr(startB, j - startB);
      if (runA.size() != runB.size()) return runA.size() <=> runB.size();
      if (const auto order = runA.compare(runB); order != 0) return order <=> 0;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return (a.size() - i) <=> (b.size() - j);
}

// The connection to the device's service. It lives on the loop; other
// threads only post to it and read `interrupted`.
struct SimulatorDigitizer::Channel : std::enable_shared_from_this<Channel> {
  Channel(EventLoop& loop, UniqueFd socket) : loop(loop), socket(std::move(socket)) {
    setNonBlocking(this->socket.get());
  }

  EventLoop& loop;
  UniqueFd socket;
  std::string outgoing;
  std::string incoming;
  FdWatch watch;
  FdEvents watched = FdEvents::none;
  std::atomic<bool> interrupted{false};
  std::optional<Completion<bool>> probeReply;
  // Set by the digitizer's end: what is queued still goes out, then the
  // channel closes (holding itself alive until then).
  std::shared_ptr<Channel> finishing;

  void send(std::string line) {
    if (!socket) return;
    outgoing += line;
    flush();
  }

  void flush() {
    while (socket && !outgoing.empty()) {
      const ssize_t count = ::send(socket.get(), outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (count <= 0) return fail();
      outgoing.erase(0, static_cast<std::size_t>(count));
    }
    if (finishing && outgoing.empty()) return closeNow();
    rewatch();
  }

  void onReadable() {
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::read(socket.get(), chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (count <= 0) return fail();
      incoming.append(chunk, static_cast<std::size_t>(count));
      for (auto end = incoming.find('\n'); end != std::string::npos; end = incoming.find('\n')) {
        const std::string line = incoming.substr(0, end);
        incoming.erase(0, end + 1);
        // Only the probe asks for a reply; later lines carry nothing.
        if (probeReply) {
          const Json reply = Json::parse(line, nullptr, /*allow_exceptions=*/false);
          probeReply->resolve(reply.is_object());
          probeReply.reset();
        }
      }
      if (!socket) return;
    }
  }

  // The service went away or the connection broke: the digitizer is
  // interrupted for good.
  void fail() {
    interrupted = true;
    if (probeReply) probeReply->resolve(false);
    probeReply.reset();
    closeNow();
  }

  void closeNow() {
    watch.cancel();
    watched = FdEvents::none;
    socket.reset();
    outgoing.clear();
    finishing.reset();
  }

  void rewatch() {
    const FdEvents wanted = outgoing.empty() ? FdEvents::readable : FdEvents::both;
    if (!socket || wanted == watched) return;
    watch.cancel();
    watched = wanted;
    watch = loop.watch(socket.get(), wanted, [weak = weak_from_this()](FdEvents events) {
      auto self = weak.lock();
      if (!self) return;
      if (events & FdEvents::readable) self->onReadable();
      if (self->socket && events & FdEvents::writable) self->flush();
    });
  }

  Task<bool> probe() {
    Completion<bool> reply;
    probeReply = reply;
    Json payload = Json::object();
    payload["usageCode"] = std::uint64_t{0};
    payload["state"] = std::uint64_t{2};
    send(envelope("IndigoKeyboardButtonEvent", std::move(payload), true));
    rewatch();
    const Timer limit = loop.runAfter(kProbeWait, [reply]() mutable { reply.resolve(false); });
    co_return co_await reply;
  }
};

struct SimulatorDigitizer::Legacy : std::enable_shared_from_this<Legacy> {
  Legacy(EventLoop& loop, std::unique_ptr<LegacyHidClient> client)
      : loop(loop), client(std::move(client)) {}

  EventLoop& loop;
  std::unique_ptr<LegacyHidClient> client;
  std::atomic<bool> interrupted{false};

  void send(const LegacyHidMessage& message) {
    loop.post([self = shared_from_this(), message] {
      try {
        self->client->send(message, [weak = std::weak_ptr<Legacy>(self)](bool failed) {
          if (auto alive = weak.lock(); alive && failed) alive->interrupted = true;
        });
      } catch (const std::exception&) {
        self->interrupted = true;
      }
    });
  }
};

Task<std::shared_ptr<SimulatorDigitizer>> SimulatorDigitizer::create(
    EventLoop& loop, SimulatorRuntime& runtime, Uuid deviceID, std::string developerDirectory) {
  std::shared_ptr<SimulatorDigitizer> digitizer(new SimulatorDigitizer());
  try {
    const auto version = runtime.version();
    if (!version) co_return nullptr;
    const auto device = runtime.device(developerDirectory, deviceID);
    if (!device) co_return nullptr;
    if (compareVersions(*version, kServiceVersion) < 0) {
      auto client = device->legacyClient(developerDirectory);
      if (!client) co_return nullptr;
      digitizer->legacy_ = std::make_shared<Legacy>(loop, std::move(client));
      co_return digitizer;
    }
    const auto path = device->serviceSocket(kDigitizerFeature);
    if (!path || path->empty()) co_return nullptr;
    UniqueFd socket = connectTo(*path);
    if (!socket) co_return nullptr;
    digitizer->channel_ = std::make_shared<Channel>(loop, std::move(socket));
  } catch (const std::exception&) {
    // Whatever the runtime throws, there is no digitizer.
    co_return nullptr;
  }
  if (!co_await digitizer->channel_->probe()) co_return nullptr;
  co_return digitizer;
}

SimulatorDigitizer::~SimulatorDigitizer() {
  if (!channel_) return;
  // On the loop: what was queued before goes out first, then the channel
  // closes.
  channel_->loop.post([channel = channel_] {
    channel->finishing = channel;
    channel->flush();
  });
}

bool SimulatorDigitizer::isInterrupted() const {
  return channel_ ? channel_->interrupted.load() : legacy_->interrupted.load();
}

bool SimulatorDigitizer::usesService() const { return channel_ != nullptr; }

void SimulatorDigitizer::sendPhase(int phase, NormalizedPoint point, NormalizedPoint otherPoint,
                                   bool hasOther) {
  if (phase < 0 || phase > 2 || !point.isValid()) return;
  if (legacy_) {
    LegacyHidMessage message;
    message.kind = LegacyHidMessage::Kind::touch;
    message.point = point;
    if (hasOther) message.otherPoint = otherPoint;
    message.target = kLegacyTouchTarget;
    message.eventType = legacyEventType(phase);
    legacy_->send(message);
    return;
  }
  Json payload = Json::object();
  payload["pointOne"] = pointJson(point);
  if (hasOther) payload["pointTwo"] = pointJson(otherPoint);
  payload["eventType"] = static_cast<std::uint64_t>(phase);
  payload["target"] = std::uint64_t{0};
  payload["edge"] = std::uint64_t{0};
  channel_->loop.post(
      [channel = channel_, line = envelope("IndigoDigitizerEvent", std::move(payload), false)] {
        channel->send(line);
      });
}

void SimulatorDigitizer::pressHome() {
  sendButton(1);
  sendButton(2);
}

void SimulatorDigitizer::sendButton(int state) {
  if (legacy_) {
    LegacyHidMessage message;
    message.kind = LegacyHidMessage::Kind::button;
    message.state = state;
    message.target = kLegacyButtonTarget;
    legacy_->send(message);
    return;
  }
  Json payload = Json::object();
  payload["usagePage"] = kConsumerUsagePage;
  payload["usageCode"] = kHomeUsageCode;
  payload["state"] = static_cast<std::uint64_t>(state);
  channel_->loop.post([channel = channel_, line = envelope("IndigoButtonEvent", std::move(payload),
                                                           false)] { channel->send(line); });
}

}  // namespace hx
