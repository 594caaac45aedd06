#pragma once

// The record of the running shared app-server, kept as one compact JSON
// object in "halvix-shared-app-server.json" beside its socket. The shim that
// starts the server writes it; the host and other shims read it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

struct CodexSharedServerMetadata {
  static constexpr const char* currentShimVersion = "1";

  std::int32_t pid = 0;
  std::string realCLIPath;
  std::string socketPath;
  bool hasDesktopPipe = false;
  std::optional<std::string> desktopPipePath;
  std::int64_t startedAtMs = 0;
  std::string shimVersion;

  Json toJson() const;
  static CodexSharedServerMetadata fromJson(const Json& json);

  friend bool operator==(const CodexSharedServerMetadata&, const CodexSharedServerMetadata&) = default;
};

}  // namespace hx
