#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"
#include "core/protocol/unlock_binding.h"
#include "core/protocol/unlock_proof.h"

namespace hx {

// The body of one request to the locked-use service. Only `operation` is
// required; every other field is written only when present.
struct LockedUseServiceRequest {
  enum class Operation {
    status,
    install,
    uninstall,
    registerKey,
    approve,
    revoke,
    challenge,
    verify,
    arm,
    heartbeat,
    cancel,
    localInput,
    localRecovery,
  };

  Operation operation = Operation::status;
  std::optional<std::string> deviceID;
  // The device's public unlock key as the device sent it.
  std::optional<Bytes> key;
  std::optional<UnlockBinding> binding;
  std::optional<UnlockProof> proof;
  std::optional<std::int32_t> guardPID;
  // The privacy guard's curtain windows; an empty list is still written.
  std::optional<std::vector<std::uint32_t>> windowIDs;

  Json toJson() const;
  static LockedUseServiceRequest fromJson(const Json& json);
  friend bool operator==(const LockedUseServiceRequest&, const LockedUseServiceRequest&) = default;
};

template <>
struct RawValues<LockedUseServiceRequest::Operation> {
  using O = LockedUseServiceRequest::Operation;
  static constexpr std::array table{
      std::pair{O::status, std::string_view("status")},
      std::pair{O::install, std::string_view("install")},
      std::pair{O::uninstall, std::string_view("uninstall")},
      std::pair{O::registerKey, std::string_view("registerKey")},
      std::pair{O::approve, std::string_view("approve")},
      std::pair{O::revoke, std::string_view("revoke")},
      std::pair{O::challenge, std::string_view("challenge")},
      std::pair{O::verify, std::string_view("verify")},
      std::pair{O::arm, std::string_view("arm")},
      std::pair{O::heartbeat, std::string_view("heartbeat")},
      std::pair{O::cancel, std::string_view("cancel")},
      std::pair{O::localInput, std::string_view("localInput")},
      std::pair{O::localRecovery, std::string_view("localRecovery")},
  };
};

}  // namespace hx
