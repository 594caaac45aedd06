#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_status.h"
#include "core/protocol/session_request.h"
#include "core/protocol/unlock_challenge.h"
#include "core/protocol/unlock_proof.h"

namespace hx {

// One message of the remote-unlock conversation between a device and the
// host, carried in the signal message `lockedUse`. The JSON form is an object
// with one key naming the case, whose value holds the payload under "_0",
// "_1", "success" and "reason"; every payload key but "reason" is required.
struct LockedUseMessage : PayloadCases<LockedUseMessage> {
  // Device: asks for the host's locked-use status.
  struct Query {
    friend bool operator==(const Query&, const Query&) = default;
  };
  // Host: the answer to `Query`.
  struct Status {
    LockedUseStatus status;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Device: its unlock public key (65-byte uncompressed P-256 point) for approval.
  struct RegisterKey {
    Bytes publicKey;
    friend bool operator==(const RegisterKey&, const RegisterKey&) = default;
  };
  // Device: unlock under `requestID`, then start the desktop session `session`.
  struct Prepare {
    Uuid requestID;
    SessionRequest session;
    friend bool operator==(const Prepare&, const Prepare&) = default;
  };
  // Host: the challenge the device must sign.
  struct Challenge {
    UnlockChallenge challenge;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  // Device: the signed challenge.
  struct Proof {
    UnlockProof proof;
    friend bool operator==(const Proof&, const Proof&) = default;
  };
  // Device: abandons the unlock request with this identifier.
  struct Cancel {
    Uuid requestID;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // Device: asks the host to lock the screen; the identifier is fresh each time.
  struct Lock {
    Uuid requestID;
    friend bool operator==(const Lock&, const Lock&) = default;
  };
  // Host: the outcome of the request `requestID`, with a text for the user.
  struct Result {
    Uuid requestID;
    bool success = false;
    std::optional<std::string> reason;
    friend bool operator==(const Result&, const Result&) = default;
  };

  // In the declaration order of the protocol.
  using Case =
      std::variant<Query, Status, RegisterKey, Prepare, Challenge, Proof, Cancel, Lock, Result>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "query", "status", "registerKey", "prepare", "challenge",
      "proof", "cancel", "lock",        "result"};

  Case value;

  LockedUseMessage() = default;
  // From any case: `LockedUseMessage m = LockedUseMessage::Cancel{id};`
  template <class C>
  requires(!std::same_as<std::remove_cvref_t<C>, LockedUseMessage> &&
           std::is_constructible_v<Case, C&&>) LockedUseMessage(C&& c)
      : value(std::forward<C>(c)) {}

  Json toJson() const;
  static LockedUseMessage fromJson(const Json& json);
  friend bool operator==(const LockedUseMessage&, const LockedUseMessage&) = default;
};

}  // namespace hx
