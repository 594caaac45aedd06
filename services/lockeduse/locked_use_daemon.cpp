#include "services/lockeduse/locked_use_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec/unicode_text.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/lockeduse/service_message.h"
#include "platform/lockeduse/service_socket_folder.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger daemonLog("lockeduse.service");

using lockeduse::PeerCredentials;
using lockeduse::PeerRefused;
using lockeduse::PeerRequirement;
using lockeduse::SeqPacketChannel;
using lockeduse::ServiceMessage;

// Test mode keeps its sockets in a folder of the service's own user.
void checkTestFolder(const std::filesystem::path& folder) {
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) throw FileError("cannot inspect", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw lockeduse::UnsafeSocketFolder("refusing the socket folder " + folder.string());
  }
}

// Answers one record of a host or guard connection. The answer's JSON is
// UTF-8 whatever the request held (the codec replaces what is not).
template <class Endpoint>
void answer(SeqPacketChannel& channel, Endpoint& endpoint, ByteView record) {
  const auto message = ServiceMessage::decode(record);
  if (!message || message->kind != ServiceMessage::Kind::request) {
    daemonLog.warning("dropping a record that is no request");
    return;
  }
  const auto answer =
      endpoint.handle(ByteView(reinterpret_cast<const std::uint8_t*>(message->json.data()), message->json.size()));
  const ServiceMessage reply =
      answer.ok() ? ServiceMessage{message->callID, ServiceMessage::Kind::reply, *answer.replyJson}
                  : ServiceMessage{message->callID, ServiceMessage::Kind::error,
                                   ServiceMessage::errorJson(answer.errorText)};
  channel.send(reply.encode());
}

}  // namespace

LockedUseDaemon::LockedUseDaemon(EventLoop& loop, ServiceState& state, ServiceSettings settings)
    : loop_(loop), state_(state), settings_(std::move(settings)) {
  if (settings_.testMode) {
    checkTestFolder(settings_.socketFolder);
  } else {
    lockeduse::prepareServiceSocketFolder(settings_.socketFolder);
  }
  const auto socketFor = [&](std::string_view name) { return settings_.socketFolder / name; };
  hostListener_ = std::make_unique<lockeduse::SeqPacketListener>(
      loop_, socketFor(LockedUseService::serviceName),
      [this](SeqPacketChannel& c) { return checkHostOrGuardPeer(c, LockedUseService::hostIdentifier); },
      lifetime_.guard([this](std::unique_ptr<SeqPacketChannel> c, PeerCredentials p) { acceptHost(std::move(c), p); }));
  guardListener_ = std::make_unique<lockeduse::SeqPacketListener>(
      loop_, socketFor(LockedUseService::guardServiceName),
      [this](SeqPacketChannel& c) { return checkHostOrGuardPeer(c, LockedUseService::guardIdentifier); },
      lifetime_.guard(
          [this](std::unique_ptr<SeqPacketChannel> c, PeerCredentials p) { acceptGuard(std::move(c), p); }));
  pluginListener_ = std::make_unique<lockeduse::SeqPacketListener>(
      loop_, socketFor(LockedUseService::authorizationServiceName),
      [this](SeqPacketChannel& c) { return checkPluginPeer(c); },
      lifetime_.guard(
          [this](std::unique_ptr<SeqPacketChannel> c, PeerCredentials p) { acceptPlugin(std::move(c), p); }));
}

LockedUseDaemon::~LockedUseDaemon() = default;

PeerRequirement LockedUseDaemon::hostOrGuard(std::string_view identifier) const {
  if (settings_.testMode) {
    return PeerRequirement{
        .user = PeerRequirement::User::notRoot,
        .programs = {identifier == LockedUseService::hostIdentifier ? settings_.hostProgram : settings_.guardProgram},
        .owner = settings_.programOwner};
  }
  try {
    return lockeduse::HelperSigning::requirement(identifier);
  } catch (const lockeduse::HelperSigningError& e) {
    // The service cannot tell its peers apart: nobody is let in.
    throw PeerRefused(std::string("no requirement for ") + std::string(identifier) + ": " + e.what());
  }
}

PeerCredentials LockedUseDaemon::checkHostOrGuardPeer(SeqPacketChannel& channel, std::string_view identifier) const {
  std::string refusal;
  try {
    return channel.checkPeer(hostOrGuard(identifier));
  } catch (const PeerRefused& e) {
    refusal = e.what();
  }
  // Hosts and guards never run as root: a root peer can only be the
  // certification, which runs this very program. It acts for the console
  // user.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  try {
    if (error) throw PeerRefused("cannot read this program's path: " + error.message());
    auto peer =
        channel.checkPeer(PeerRequirement{.user = PeerRequirement::User::root, .programs = {self}, .owner = 0});
    if (!state_.consoleUserID()) throw PeerRefused("nobody is at the console to certify for");
    return peer;
  } catch (const PeerRefused& e) {
    throw PeerRefused(refusal + "; as the certification: " + e.what());
  }
}

PeerCredentials LockedUseDaemon::checkPluginPeer(SeqPacketChannel& channel) const {
  // A greeter runs the module as root, and root could change any program.
  try {
    return channel.checkPeer(PeerRequirement{.user = PeerRequirement::User::root, .anyProgram = true});
  } catch (const PeerRefused&) {
  }
  // Otherwise the module must run in the console user's own screen locker.
  PeerRequirement locker{.user = PeerRequirement::User::notRoot, .owner = settings_.programOwner};
  if (settings_.testMode) {
    locker.programs = settings_.lockers;
  } else if (auto configured = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath())) {
    locker.programs = {configured->program};
  }
  auto peer = channel.checkPeer(locker);
  if (state_.consoleUserID() != peer.uid) {
    throw PeerRefused("peer pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) +
                      " is not the console user");
  }
  return peer;
}

template <class Endpoint>
void LockedUseDaemon::serve(std::map<std::uint64_t, Connection<Endpoint>>& table, std::uint64_t id) {
  auto& connection = table.at(id);
  SeqPacketChannel* channel = connection.channel.get();
  Endpoint* endpoint = &connection.endpoint;
  channel->start(
      [channel, endpoint](ByteView record) {
        // Whatever one request holds, its failure stays with its answer:
        // nothing it throws may end the loop, and with it every unlock.
        try {
          answer(*channel, *endpoint, record);
        } catch (const std::exception& e) {
          daemonLog.error("cannot answer a request: " + Unicode::replacingInvalidUtf8(e.what()));
        }
      },
      [this, &table, id, endpoint] {
        endpoint->connectionClosed();
        // The channel is still inside its own call: it goes on the next turn.
        loop_.post(lifetime_.guard([&table, id] { table.erase(id); }));
      },
      ServiceMessage::maxSize);
}

void LockedUseDaemon::acceptHost(std::unique_ptr<SeqPacketChannel> channel, const PeerCredentials& peer) {
  const auto id = nextID_++;
  const bool certifier = peer.uid == 0;
  const std::uint32_t uid = certifier ? state_.consoleUserID().value_or(0) : peer.uid;
  hosts_.emplace(id, Connection<HostEndpoint>{std::move(channel),
                                              HostEndpoint(state_, uid, Uuid::random(), certifier)});
  serve(hosts_, id);
}

void LockedUseDaemon::acceptGuard(std::unique_ptr<SeqPacketChannel> channel, const PeerCredentials& peer) {
  const auto id = nextID_++;
  const std::uint32_t uid = peer.uid == 0 ? state_.consoleUserID().value_or(0) : peer.uid;
  guards_.emplace(id, Connection<GuardEndpoint>{std::move(channel), GuardEndpoint(state_, uid, peer.pid)});
  serve(guards_, id);
}

void LockedUseDaemon::acceptPlugin(std::unique_ptr<SeqPacketChannel> channel, const PeerCredentials& peer) {
  std::optional<std::uint32_t> user;
  std::uint32_t session = 0;
  if (peer.uid != 0) {
    user = peer.uid;
    // Read now, from the process the check holds, not from what it says.
    session = settings_.session.value_or(lockeduse::readAuditSessionID(peer.pid));
  }
  const auto id = nextID_++;
  plugins_.emplace(id, Connection<PluginEndpoint>{std::move(channel), PluginEndpoint(state_, user, session)});
  auto& connection = plugins_.at(id);
  SeqPacketChannel* raw = connection.channel.get();
  PluginEndpoint* endpoint = &connection.endpoint;
  raw->start(
      [raw, endpoint](ByteView record) {
        const auto request = lockeduse::PermitRequest::decode(record);
        bool allowed = false;
        try {
          allowed = request &&
                    endpoint->consumePermit(request->user, request->auditSession, request->authorizationSession);
        } catch (const std::exception& e) {
          daemonLog.error("cannot answer the unlock module: " + Unicode::replacingInvalidUtf8(e.what()));
        }
        const std::uint8_t answer = lockeduse::PermitRequest::answerByte(allowed);
        raw->send(ByteView(&answer, 1));
      },
      [this, id] { loop_.post(lifetime_.guard([this, id] { plugins_.erase(id); })); },
      lockeduse::PermitRequest::size);
}

}  // namespace hx
