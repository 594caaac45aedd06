#include "host/codex/studio_errors.h"

#include <utility>

namespace hx {
namespace {

const char* launchText(StudioLaunchError::Kind kind) {
  switch (kind) {
    case StudioLaunchError::Kind::missingCLI:
      return "Codex CLI not found on your Mac.";
    case StudioLaunchError::Kind::directory:
      return "Can't access this project folder.";
    case StudioLaunchError::Kind::helper:
      return "Reinstall Halvix Host.";
    case StudioLaunchError::Kind::launch:
      return "Couldn't start Codex.";
  }
  return "Couldn't start Codex.";
}

}  // namespace

StudioCLIError::StudioCLIError(std::int64_t code, std::string message)
    : Error(message), code_(code), message_(std::move(message)) {}

StudioLaunchError::StudioLaunchError(Kind kind) : Error(launchText(kind)), kind_(kind) {}

}  // namespace hx
