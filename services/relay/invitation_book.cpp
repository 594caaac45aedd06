#include "services/relay/invitation_book.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/random.h"

namespace hx::relay {

namespace {

// Below this multiple of 10^8 every 32-bit value maps to a code equally often.
constexpr std::uint32_t kCodeSpace = 100'000'000;
constexpr std::uint32_t kUnbiasedBelow = (0xFFFFFFFFu / kCodeSpace) * kCodeSpace;

std::string randomCode() {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    fillRandom(bytes);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    if (value >= kUnbiasedBelow) continue;
    std::string code = std::to_string(value % kCodeSpace);
    return std::string(8 - code.size(), '0') + code;
  }
}

}  // namespace

std::string InvitationBook::freshCode() const {
  // Live codes are at most one per connected host, so a repeat is rare; the
  // loop ends as soon as a code is free.
  for (;;) {
    std::string code = randomCode();
    if (!tokenOfCode_.contains(code)) return code;
  }
}

void InvitationBook::erase(std::unordered_map<std::string, Invitation>::iterator at) {
  if (at->second.code) tokenOfCode_.erase(*at->second.code);
  tokenOfHost_.erase(at->second.hostID);
  byToken_.erase(at);
}

std::optional<std::string> InvitationBook::open(const std::string& hostID, const std::string& enrolmentToken,
                                                std::optional<std::string> link, MonotonicTime now) {
  forgetHost(hostID);
  // A token another host registered stays theirs.
  if (byToken_.contains(enrolmentToken)) return std::nullopt;
  Invitation invitation{hostID, std::nullopt, std::nullopt,
                        now + std::chrono::duration_cast<MonotonicClock::duration>(kLifetime)};
  if (link) {
    invitation.code = freshCode();
    invitation.link = std::move(link);
    tokenOfCode_.emplace(*invitation.code, enrolmentToken);
  }
  auto code = invitation.code;
  byToken_.emplace(enrolmentToken, std::move(invitation));
  tokenOfHost_.emplace(hostID, enrolmentToken);
  return code;
}

bool InvitationBook::heldByAnother(std::string_view enrolmentToken, std::string_view hostID) const {
  const auto found = byToken_.find(std::string(enrolmentToken));
  return found != byToken_.end() && found->second.hostID != hostID;
}

bool InvitationBook::admits(std::string_view enrolmentToken, std::string_view hostID, MonotonicTime now) const {
  const auto found = byToken_.find(std::string(enrolmentToken));
  return found != byToken_.end() && found->second.hostID == hostID && now < found->second.expires;
}

void InvitationBook::use(std::string_view enrolmentToken) {
  const auto found = byToken_.find(std::string(enrolmentToken));
  if (found != byToken_.end()) erase(found);
}

std::optional<std::string> InvitationBook::linkFor(std::string_view code, MonotonicTime now) const {
  const auto token = tokenOfCode_.find(std::string(code));
  if (token == tokenOfCode_.end()) return std::nullopt;
  const auto found = byToken_.find(token->second);
  if (found == byToken_.end() || !(now < found->second.expires)) return std::nullopt;
  return found->second.link;
}

void InvitationBook::forgetHost(std::string_view hostID) {
  const auto token = tokenOfHost_.find(std::string(hostID));
  if (token == tokenOfHost_.end()) return;
  const auto found = byToken_.find(token->second);
  if (found != byToken_.end()) erase(found);
}

void InvitationBook::prune(MonotonicTime now) {
  for (auto at = byToken_.begin(); at != byToken_.end();) {
    auto next = std::next(at);
    if (!(now < at->second.expires)) erase(at);
    at = next;
  }
}

}  // namespace hx::relay
