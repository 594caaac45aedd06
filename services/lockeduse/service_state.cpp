#include "services/lockeduse/service_state.h"

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger stateLog("lockeduse.service");

}  // namespace

Json ServiceState::Policy::toJson() const {
  return JsonObjectWriter()
      .put("owner", owner)
      .put("approved", approved)
      .put("registered", registered)
      .put("blocked", blocked)
      .take();
}

ServiceState::Policy ServiceState::Policy::fromJson(const Json& json) {
  JsonObjectReader r(json, "ServiceState.Policy");
  return Policy{
      .owner = r.optional<std::uint32_t>("owner"),
      .approved = r.required<std::map<std::string, Bytes>>("approved"),
      .registered = r.required<std::map<std::string, Bytes>>("registered"),
      .blocked = r.required<bool>("blocked"),
  };
}

ServiceState::ServiceState(EventLoop& loop, Parts parts) : loop_(loop), parts_(std::move(parts)) {
  loadPolicy();
  scheduleTick();
}

std::filesystem::path ServiceState::policyPath() const {
  return parts_.installer.stateDirectory() / policyFileName;
}

void ServiceState::loadPolicy() {
  // Replacements a crash cut short are only litter: the file is whole.
  try {
    Folder::open(parts_.installer.stateDirectory()).removeStaleReplacements(std::string(policyFileName));
  } catch (const FileError&) {
  }
  // A missing or damaged file starts the service empty, as on a first start.
  const auto text = readWholeFile(policyPath());
  if (!text) return;
  Policy policy;
  try {
    policy = decodeJson<Policy>(*text);
  } catch (const DecodeError&) {
    return;
  }
  authority = UnlockAuthority(std::move(policy.approved));
  if (policy.blocked) authority.localInput();
  keys = std::move(policy.registered);
  owner = policy.owner;
}

LockedUseServiceReply ServiceState::statusReply() {
  LockedUseServiceReply reply;
  reply.enabled = parts_.installer.isInstalled() && parts_.system.isCertified();
  reply.authorizedDevices = authority.approvedKeys();
  reply.registeredKeys = keys;
  reply.requiresLocalUnlock = authority.requiresLocalUnlock();
  reply.permitConsumed = authority.permitConsumed();
  return reply;
}

void ServiceState::savePolicy() {
  try {
    parts_.installer.ensureStateDirectory();
    const Policy policy{owner, authority.approvedKeys(), keys, authority.requiresLocalUnlock()};
    const std::string text = encodeJson(policy);
    replaceFile(policyPath(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  } catch (...) {
    policyUnsaved_ = true;
    throw;
  }
  policyUnsaved_ = false;
}

void ServiceState::endProof() { endUnlock(false); }

void ServiceState::reset(bool relock) {
  if (authority.authorized()) {
    try {
      parts_.system.lockScreen();
    } catch (const std::exception& e) {
      stateLog.warning(std::string("cannot lock the screen: ") + e.what());
    }
  }
  endUnlock(relock);
}

void ServiceState::endUnlock(bool relock) {
  if (relock) {
    authority.localInput();
  } else {
    authority.cancel();
  }
  connection.reset();
  gate.reset();
  try {
    savePolicy();
  } catch (const std::exception& e) {
    // The watchdog tries again every second: a relock that never reaches
    // the disk would be forgotten by the next start.
    stateLog.error(std::string("cannot save the policy file; retrying: ") + e.what());
  }
}

std::optional<std::uint32_t> ServiceState::consoleUserID() {
  const auto user = parts_.system.consoleUserID();
  if (!user || *user == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*user);
}

void ServiceState::scheduleTick() {
  watchdog_ = loop_.runAfter(watchdogInterval, lifetime_.guard([this] {
    scheduleTick();
    tick();
  }));
}

void ServiceState::tick() {
  if (policyUnsaved_) {
    try {
      savePolicy();
      stateLog.info("the policy file is saved again");
    } catch (const std::exception&) {
      // Said once when it failed; the next tick tries again.
    }
  }
  if (!authority.authorized() || !gate.guardPID()) return;
  const MonotonicTime now = loop_.now();
  if (now - gate.guardSeen() >= silenceLimit || now - gate.hostSeen() >= silenceLimit) {
    stateLog.warning(now - gate.guardSeen() >= silenceLimit ? "the privacy guard fell silent; locking"
                                                            : "the host fell silent; locking");
    // reset() locks the screen, since an unlock is authorized.
    reset(true);
  }
}

}  // namespace hx
