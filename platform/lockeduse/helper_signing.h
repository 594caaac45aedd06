#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"
#include "platform/lockeduse/peer_requirement.h"

namespace hx::lockeduse {

// The running program is not an installed Halvix program, so it cannot vouch
// for the programs it talks to either.
class HelperSigningError : public Error {
 public:
  HelperSigningError() : Error("Host and helper must both be installed Halvix programs.") {}
};

// The identities of Halvix's locked-use programs: each is an installed
// program at a fixed place (the host in <prefix>/bin, its helpers in
// <prefix>/libexec/halvix), run as root or as a user.
namespace HelperSigning {

// Whether this program runs from an installed place (<prefix>/bin or
// <prefix>/libexec/halvix), with it and every folder above it owned by root
// and writable by nobody else.
bool runningInstalled();

// Where the program with `identifier` is installed; empty for an unknown one.
std::filesystem::path installedProgram(std::string_view identifier);

// The requirement this program demands of the peer with `identifier`.
// Throws HelperSigningError when this program itself does not run from an
// installed, root-owned place, or the identifier is unknown.
PeerRequirement requirement(std::string_view identifier);

}  // namespace HelperSigning
}  // namespace hx::lockeduse
