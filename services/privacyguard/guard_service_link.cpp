#include "services/privacyguard/guard_service_link.h"

#include <map>

#include "core/codec/json_codec.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/lockeduse/service_message.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"

namespace hx::privacyguard {
namespace {

const Logger serviceLog("privacyguard.service");

using lockeduse::ServiceMessage;

class SocketServiceLink : public GuardServiceLink {
 public:
  explicit SocketServiceLink(std::unique_ptr<lockeduse::SeqPacketChannel> channel) : channel_(std::move(channel)) {
    channel_->start(lifetime_.guard([this](ByteView record) { received(record); }),
                    lifetime_.guard([this] { hungUp(); }), ServiceMessage::maxSize);
  }

  void send(const LockedUseServiceRequest& request, std::function<void(Answer)> answered) override {
    const ServiceMessage message{nextID_++, ServiceMessage::Kind::request, encodeJson(request)};
    if (!channel_->open() || !channel_->send(message.encode())) {
      answered(Answer{Answer::Kind::undelivered, {}});
      return;
    }
    waiting_.emplace(message.callID, std::move(answered));
  }

 private:
  void received(ByteView record) {
    const auto message = ServiceMessage::decode(record);
    if (!message) return;
    const auto found = waiting_.find(message->callID);
    if (found == waiting_.end()) return;
    auto answered = std::move(found->second);
    waiting_.erase(found);
    if (message->kind == ServiceMessage::Kind::error) {
      answered(Answer{Answer::Kind::error, ServiceMessage::errorText(message->json).value_or(message->json)});
    } else {
      answered(Answer{Answer::Kind::reply, {}});
    }
  }

  void hungUp() {
    waiting_.clear();
    if (onGone) onGone();
  }

  std::unique_ptr<lockeduse::SeqPacketChannel> channel_;
  std::uint32_t nextID_ = 1;
  std::map<std::uint32_t, std::function<void(Answer)>> waiting_;
  Lifetime lifetime_;
};

}  // namespace

std::unique_ptr<GuardServiceLink> connectGuardService(EventLoop& loop, const std::filesystem::path& socket,
                                                      const lockeduse::PeerRequirement& requirement) {
  std::unique_ptr<lockeduse::SeqPacketChannel> channel;
  try {
    channel = lockeduse::SeqPacketChannel::connect(loop, socket);
    channel->checkPeer(requirement);
  } catch (const std::exception& e) {
    serviceLog.error("cannot use the locked-use service at " + socket.string() + ": " + e.what());
    throw Error("The system protection service is unavailable.");
  }
  return std::make_unique<SocketServiceLink>(std::move(channel));
}

}  // namespace hx::privacyguard
