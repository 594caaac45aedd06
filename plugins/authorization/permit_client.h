#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/lockeduse/permit_request.h"

namespace hx::pam {

// How long the module holds the locker's authentication while the service
// decides; a later answer counts as no.
inline constexpr std::chrono::milliseconds permitWait{750};

// Asks the locked-use service at `socket` for the one-shot permit of
// `request`. Yes only when the server runs as `serverUID` (SO_PEERCRED) and
// answers exactly the byte 1 within `wait` of the call; every failure is no.
// Blocks the calling thread (the locker's authentication) for at most `wait`.
bool askForPermit(const std::string& socket, uid_t serverUID, const lockeduse::PermitRequest& request,
                  std::chrono::milliseconds wait = permitWait);

}  // namespace hx::pam
