#include "services/lockeduse/machine_certification.h"

#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_service.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "core/trust/crypto.h"
#include "core/trust/unlock_authority.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/login_manager.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/lockeduse/service_message.h"
#include "platform/lockeduse/system_profile.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

using lockeduse::ServiceMessage;
using Operation = LockedUseServiceRequest::Operation;
using StepFailed = MachineCertification::StepFailed;

const Logger certificationLog("lockeduse.certify");

constexpr Seconds answerLimit = Seconds(5);
constexpr Seconds lookEvery = Seconds(0.1);
// The device the certification registers for its one unlock.
constexpr std::string_view certificationDevice = "halvix-certification";
// X11's keysym of Return.
constexpr std::uint32_t returnKeysym = 0xff0d;

MonotonicTime after(EventLoop& loop, Seconds delay) {
  return loop.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
}

[[noreturn]] void fail(const std::string& step, const std::string& why) { throw StepFailed(step, why); }

// One connection to a socket of the service, one request at a time, each
// answered within five seconds.
class ServiceLink {
 public:
  // Throws std::system_error or PeerRefused.
  ServiceLink(EventLoop& loop, const std::filesystem::path& socket)
      : loop_(loop), channel_(lockeduse::SeqPacketChannel::connect(loop, socket)) {
    channel_->checkPeer(lockeduse::PeerRequirement{.user = lockeduse::PeerRequirement::User::root, .anyProgram = true});
    channel_->start(lifetime_.guard([this](ByteView record) { received(record); }),
                    lifetime_.guard([this] { hungUp(); }), ServiceMessage::maxSize);
  }

  // The reply; throws Error with the service's text, or with why none came.
  Task<LockedUseServiceReply> call(LockedUseServiceRequest request) {
    const ServiceMessage message{nextID_++, ServiceMessage::Kind::request, encodeJson(request)};
    Completion<std::string> answer;
    waiting_[message.callID] = answer;
    if (!channel_->open() || !channel_->send(message.encode())) {
      waiting_.erase(message.callID);
      throw Error("the service hung up");
    }
    const Timer limit = loop_.runAfter(answerLimit, [answer]() mutable {
      answer.fail(Error("the service did not answer within 5 s"));
    });
    const std::string json = co_await answer;
    co_return decodeJson<LockedUseServiceReply>(json);
  }

 private:
  void received(ByteView record) {
    const auto message = ServiceMessage::decode(record);
    if (!message) return;
    const auto found = waiting_.find(message->callID);
    if (found == waiting_.end()) return;
    Completion<std::string> answer = found->second;
    waiting_.erase(found);
    if (message->kind == ServiceMessage::Kind::error) {
      answer.fail(Error(ServiceMessage::errorText(message->json).value_or("an answer that does not read")));
    } else {
      answer.resolve(message->json);
    }
  }

  void hungUp() {
    for (auto& [id, answer] : waiting_) answer.fail(Error("the service hung up"));
    waiting_.clear();
  }

  EventLoop& loop_;
  std::unique_ptr<lockeduse::SeqPacketChannel> channel_;
  std::uint32_t nextID_ = 1;
  std::map<std::uint32_t, Completion<std::string>> waiting_;
  Lifetime lifetime_;
};

LockedUseServiceRequest requestOf(Operation operation) {
  LockedUseServiceRequest request;
  request.operation = operation;
  return request;
}

// A call whose failure fails `step`, naming the operation.
Task<LockedUseServiceReply> callFor(std::string step, ServiceLink& link, LockedUseServiceRequest request) {
  std::optional<LockedUseServiceReply> reply;
  std::string why;
  try {
    reply = co_await link.call(request);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!reply) fail(step, std::string(rawValue(request.operation)) + ": " + why);
  co_return *reply;
}

// A call whose failure only goes to the log: the clean-up after the proof.
Task<void> callAnyway(ServiceLink& link, LockedUseServiceRequest request) {
  try {
    co_await link.call(request);
  } catch (const std::exception& e) {
    certificationLog.warning(std::string(rawValue(request.operation)) + " after the proof failed: " + e.what());
  }
}

// Waits until `done`, looking every 0.1 s; false when `limit` passed first.
Task<bool> waitUntil(EventLoop& loop, Seconds limit, std::function<bool()> done) {
  const MonotonicTime end = after(loop, limit);
  while (!done()) {
    if (loop.now() >= end) co_return false;
    co_await sleepFor(loop, lookEvery);
  }
  co_return true;
}

// Asks logind to lock the console session.
void askToLock(const std::string& busAddress, uid_t user, const std::string& step) {
  if (!lockeduse::LoginManager(busAddress).lockSession(user)) {
    fail(step, "logind did not lock the session of uid " + std::to_string(user));
  }
}

// Locks the console session through logind and gives the locker that
// started for `user` (one of them, when several did). The lock is asked
// again each second until a locker runs: what starts it in the session may
// be starting itself, and one that runs takes no second lock.
Task<lockeduse::ScreenLocker::Instance> lockScreen(EventLoop& loop, const std::string& busAddress,
                                                   const lockeduse::ScreenLocker& locker, uid_t user, Seconds patience,
                                                   std::string step) {
  const MonotonicTime end = after(loop, patience);
  MonotonicTime nextAsk = loop.now();
  while (locker.instancesFor(user).empty()) {
    if (loop.now() >= end) {
      fail(step, locker.program.string() + " did not start for uid " + std::to_string(user) + " within " +
                     std::to_string(static_cast<int>(patience.count())) + " s of the session's lock");
    }
    if (loop.now() >= nextAsk) {
      askToLock(busAddress, user, step);
      nextAsk = after(loop, Seconds(1));
    }
    co_await sleepFor(loop, lookEvery);
  }
  co_return locker.instancesFor(user).front();
}

// The locker's X server, as root: through the authority file the locker
// uses, else the user's own. The certification runs alone in its process,
// so setting the environment here reaches only its own connections.
void useAuthorityOf(const lockeduse::ScreenLocker::Instance& instance, uid_t user) {
  std::string authority = instance.authority.value_or("");
  if (authority.empty()) {
    if (const passwd* entry = getpwuid(user); entry != nullptr && entry->pw_dir != nullptr) {
      authority = std::string(entry->pw_dir) + "/.Xauthority";
    }
  }
  if (!authority.empty()) setenv("XAUTHORITY", authority.c_str(), 1);
}

std::string today() {
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// Adds `entry` to the list at `path` unless an equal one is there; a list
// that does not read is left alone.
bool addToList(const std::filesystem::path& path, const LockedUseCertification& entry) {
  std::vector<LockedUseCertification> entries;
  if (auto text = readWholeFile(path)) {
    try {
      entries = decodeJson<std::vector<LockedUseCertification>>(*text);
    } catch (const DecodeError& e) {
      fail("list", path.string() + " does not read, and is left as it is: " + e.what());
    }
  } else if (std::filesystem::exists(path)) {
    fail("list", "cannot read " + path.string());
  }
  for (const auto& listed : entries) {
    if (listed.osBuild == entry.osBuild && listed.displayProfile == entry.displayProfile &&
        listed.componentVersion == entry.componentVersion) {
      return false;
    }
  }
  entries.push_back(entry);
  try {
    createFolders(path.parent_path(), 0755);
    // The service reads only a list nobody but root can change.
    if (auto fault = lockeduse::folderChainFault(path.parent_path(), geteuid())) fail("list", *fault);
    const std::string text = dumpJson(toJson(entries), 2) + "\n";
    replaceFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
  } catch (const FileError& e) {
    fail("list", e.what());
  }
  return true;
}

}  // namespace

Task<MachineCertification::Outcome> MachineCertification::run(EventLoop& loop, Parts parts) {
  const std::optional<uid_t> user =
      parts.consoleUser ? parts.consoleUser : lockeduse::LoginManager(parts.busAddress).activeUser("seat0");
  if (!user || *user == 0) fail("console", "logind names no user at the console of seat0 but root");
  if (!parts.locker) {
    fail("locker", "no screen locker is configured in " + lockeduse::ScreenLocker::settingPath().string());
  }
  const lockeduse::ScreenLocker locker = *parts.locker;

  // Named: nothing built in place may live across a wait (GCC 12).
  const std::string armStep("arm");
  const std::string unlockStep("unlock");
  const LockedUseServiceRequest status = requestOf(Operation::status);
  const LockedUseServiceRequest install = requestOf(Operation::install);
  const LockedUseServiceRequest heartbeat = requestOf(Operation::heartbeat);
  const LockedUseServiceRequest cancel = requestOf(Operation::cancel);

  std::unique_ptr<ServiceLink> host;
  std::unique_ptr<ServiceLink> guard;
  std::optional<LockedUseServiceReply> before;
  std::string unreachable;
  try {
    host = std::make_unique<ServiceLink>(loop, parts.socketFolder / LockedUseService::serviceName);
    guard = std::make_unique<ServiceLink>(loop, parts.socketFolder / LockedUseService::guardServiceName);
    before = co_await host->call(status);
  } catch (const std::exception& e) {
    unreachable = e.what();
  }
  if (!before) fail("service", "the locked-use service in " + parts.socketFolder.string() + ": " + unreachable);

  const auto key = crypto::P256PrivateKey::generate();
  bool wasLocked = false;
  std::string profile;
  bool consumed = false;
  std::optional<StepFailed> failure;
  try {
    // Remote unlock must be on for the locker's stack to ask the service.
    if (!before->enabled) co_await callFor(armStep, *host, install);

    wasLocked = !locker.instancesFor(*user).empty();
    const lockeduse::ScreenLocker::Instance instance =
        co_await lockScreen(loop, parts.busAddress, locker, *user, parts.patience, std::string("lock"));
    const std::uint32_t session = lockeduse::readAuditSessionID(instance.pid);
    if (session == 0) fail("lock", "the screen locker (pid " + std::to_string(instance.pid) + ") has no login session");

    useAuthorityOf(instance, *user);
    std::unique_ptr<input::XTestEventSink> keys;
    try {
      profile = lockeduse::displayProfile(*display::RandrDisplayServer::open(instance.display));
      keys = input::XTestEventSink::open(instance.display);
    } catch (const std::exception& e) {
      fail("display", "cannot use the display " + instance.display + ": " + e.what());
    }
    if (profile == "unknown") fail("display", "the display " + instance.display + " does not describe its outputs");

    LockedUseServiceRequest registration = requestOf(Operation::registerKey);
    registration.deviceID = std::string(certificationDevice);
    registration.key = key.publicKey();
    co_await callFor(armStep, *host, registration);
    registration.operation = Operation::approve;
    co_await callFor(armStep, *host, registration);
    const UnlockBinding binding{"certification", std::string(certificationDevice), *user, session, Uuid::random(),
                                Uuid::random()};
    LockedUseServiceRequest challenge = requestOf(Operation::challenge);
    challenge.binding = binding;
    const LockedUseServiceReply challenged = co_await callFor(armStep, *host, challenge);
    if (!challenged.challenge) fail("arm", "challenge: the answer holds no challenge");
    LockedUseServiceRequest verify = requestOf(Operation::verify);
    verify.binding = binding;
    verify.proof = UnlockProof{*challenged.challenge, key.sign(challenged.challenge->signingData())};
    co_await callFor(armStep, *host, verify);
    // The locker covers the screen for the proof's few seconds: no curtain,
    // so no curtain window to name.
    LockedUseServiceRequest guardBeat = requestOf(Operation::heartbeat);
    guardBeat.binding = binding;
    guardBeat.windowIDs = std::vector<std::uint32_t>{0};
    co_await callFor(armStep, *guard, guardBeat);
    LockedUseServiceRequest arm = requestOf(Operation::arm);
    arm.guardPID = static_cast<std::int32_t>(getpid());
    co_await callFor(armStep, *host, arm);

    // Return asks the locker's stack, as the guard's does; each second,
    // until the permit is taken, with the heartbeats the service wants.
    const MonotonicTime end = after(loop, std::min(parts.patience, Seconds(UnlockAuthority::permitLifetime)));
    MonotonicTime nextBeat = loop.now();
    for (;;) {
      if (loop.now() >= nextBeat) {
        const LockedUseServiceReply beat = co_await callFor(unlockStep, *host, heartbeat);
        consumed = beat.permitConsumed;
        co_await callFor(unlockStep, *guard, guardBeat);
        if (!consumed) {
          for (const bool down : {true, false}) keys->post(input::KeyChanged{.keysym = returnKeysym, .down = down});
        }
        nextBeat = after(loop, Seconds(1));
      }
      if (consumed) break;
      if (loop.now() >= end) {
        fail("unlock", "the screen locker's PAM stack did not take the permit: is the unlock module in it?");
      }
      co_await sleepFor(loop, lookEvery);
    }
    // Taken: the unlock ends at once, before the service misses the
    // heartbeats, and leaves the screen as the locker does.
    co_await callFor(unlockStep, *host, cancel);
    const std::function<bool()> lockerGone = [&] { return locker.instancesFor(*user).empty(); };
    const bool ended = co_await waitUntil(loop, parts.patience, lockerGone);
    if (!ended) fail("unlock", "the screen locker took the permit but still runs");
  } catch (const StepFailed& e) {
    failure = e;
  }

  // An unlock that did not get so far ends here, and the service locks
  // again.
  co_await callAnyway(*host, cancel);
  LockedUseServiceRequest revoke = requestOf(Operation::revoke);
  revoke.deviceID = std::string(certificationDevice);
  co_await callAnyway(*host, revoke);
  const LockedUseServiceRequest uninstall = requestOf(Operation::uninstall);
  if (!before->enabled) co_await callAnyway(*host, uninstall);
  if (failure) throw *failure;

  if (wasLocked) {
    co_await lockScreen(loop, parts.busAddress, locker, *user, parts.patience, std::string("relock"));
  }

  Outcome outcome;
  outcome.entry = LockedUseCertification{
      .osBuild = lockeduse::osBuild(),
      .displayProfile = profile,
      .componentVersion = LockedUseCertification::currentComponentVersion,
      .evidence = "remote unlock proven through " + locker.program.string() +
                  "'s PAM stack by HalvixLockedUseService --certify on " + today(),
  };
  outcome.added = addToList(parts.list, outcome.entry);
  co_return outcome;
}

}  // namespace hx
