#include "host/lockeduse/locked_use_service_client.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/lockeduse/service_message.h"
#include "platform/lockeduse/service_socket_folder.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger log("lockeduse.client");

using lockeduse::ServiceMessage;

ConnectionFault unreachable() { return ConnectionFault::unavailable(std::string(LockedUseServiceClient::unreachableText)); }

}  // namespace

// The calls waiting for an answer, by call id. Shared with each call's
// coroutine, which removes its own entry however it ends.
struct LockedUseServiceClient::Calls {
  std::uint32_t nextID = 1;
  std::map<std::uint32_t, Completion<LockedUseServiceReply>> waiting;
};

LockedUseServiceClient::Environment LockedUseServiceClient::installedEnvironment(
    lockeduse::ServiceRegistration& registration) {
  return Environment{
      .registration = &registration,
      .unit = std::string(LockedUseService::daemonUnitName),
      .socketPath = lockeduse::serviceSocketPath(LockedUseService::serviceName),
      .serviceRequirement = [] { return lockeduse::HelperSigning::requirement(LockedUseService::serviceIdentifier); },
  };
}

LockedUseServiceClient::LockedUseServiceClient(EventLoop& loop, Environment environment)
    : loop_(loop), environment_(std::move(environment)), calls_(std::make_shared<Calls>()) {}

LockedUseServiceClient::~LockedUseServiceClient() {
  channel_.reset();
  for (auto& [id, waiting] : calls_->waiting) waiting.fail(unreachable());
}

void LockedUseServiceClient::connect() {
  if (environment_.registration == nullptr || !environment_.registration->isEnabled(environment_.unit)) {
    throw ConnectionFault::unavailable(std::string(notApprovedText));
  }
  std::unique_ptr<lockeduse::SeqPacketChannel> channel;
  try {
    channel = lockeduse::SeqPacketChannel::connect(loop_, environment_.socketPath);
  } catch (const std::system_error& e) {
    log.warning(std::string("cannot reach the locked-use service: ") + e.what());
    throw unreachable();
  }
  const lockeduse::PeerRequirement requirement = environment_.serviceRequirement();
  try {
    channel->checkPeer(requirement);
  } catch (const lockeduse::PeerRefused& e) {
    log.error(std::string("refusing the locked-use service at ") + environment_.socketPath.string() + ": " + e.what());
    throw unreachable();
  }
  channel->start(lifetime_.guard([this](ByteView record) { received(record); }),
                 lifetime_.guard([this] { hungUp(); }), ServiceMessage::maxSize);
  channel_ = std::move(channel);
}

Task<LockedUseServiceReply> LockedUseServiceClient::call(LockedUseServiceRequest request) {
  loop_.checkCurrent();
  if (!channel_) connect();
  const ServiceMessage message{calls_->nextID++, ServiceMessage::Kind::request, encodeJson(request)};
  auto calls = calls_;
  const std::uint32_t id = message.callID;
  Completion<LockedUseServiceReply> answer;
  calls->waiting.emplace(id, answer);
  // The call fails after the time-out whatever else happens; a reply that
  // comes later finds no call waiting and is dropped.
  Timer deadline = loop_.runAfter(timeout, [answer]() mutable {
    answer.fail(ConnectionFault::unavailable(std::string(timedOutText)));
  });
  channel_->send(message.encode());
  struct Forget {
    std::shared_ptr<Calls> calls;
    std::uint32_t id;
    ~Forget() { calls->waiting.erase(id); }
  } forget{calls, id};
  LockedUseServiceReply reply = co_await answer;
  co_return reply;
}

void LockedUseServiceClient::received(ByteView record) {
  const auto message = ServiceMessage::decode(record);
  if (!message) {
    log.warning("dropping a record from the locked-use service that is no message");
    return;
  }
  const auto waiting = calls_->waiting.find(message->callID);
  if (waiting == calls_->waiting.end()) {
    log.info("dropping an answer for call " + std::to_string(message->callID) + ", which no longer waits");
    return;
  }
  auto& answer = waiting->second;
  switch (message->kind) {
    case ServiceMessage::Kind::error:
      if (auto text = ServiceMessage::errorText(message->json)) {
        answer.fail(ConnectionFault::unavailable(std::move(*text)));
      } else {
        answer.fail(ConnectionFault::invalidMessage());
      }
      return;
    case ServiceMessage::Kind::reply:
      try {
        answer.resolve(decodeJson<LockedUseServiceReply>(message->json));
      } catch (const DecodeError& e) {
        log.warning(std::string("the locked-use service sent a reply that does not read: ") + e.what());
        answer.fail(ConnectionFault::invalidMessage());
      }
      return;
    case ServiceMessage::Kind::request:
      break;
  }
  log.warning("the locked-use service sent a request; dropped");
}

void LockedUseServiceClient::disconnect() {
  channel_.reset();
  for (auto& [id, waiting] : calls_->waiting) waiting.fail(unreachable());
}

void LockedUseServiceClient::hungUp() {
  channel_.reset();
  log.info("the locked-use service hung up");
  for (auto& [id, waiting] : calls_->waiting) waiting.fail(unreachable());
  if (onInvalidated) onInvalidated();
}

}  // namespace hx
