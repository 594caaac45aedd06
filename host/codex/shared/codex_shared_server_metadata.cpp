#include "host/codex/shared/codex_shared_server_metadata.h"

#include "core/codec/json_codec.h"

namespace hx {

Json CodexSharedServerMetadata::toJson() const {
  return JsonObjectWriter()
      .put("pid", pid)
      .put("realCLIPath", realCLIPath)
      .put("socketPath", socketPath)
      .put("hasDesktopPipe", hasDesktopPipe)
      .put("desktopPipePath", desktopPipePath)
      .put("startedAtMs", startedAtMs)
      .put("shimVersion", shimVersion)
      .take();
}

CodexSharedServerMetadata CodexSharedServerMetadata::fromJson(const Json& json) {
  const JsonObjectReader reader(json, "CodexSharedServerMetadata");
  CodexSharedServerMetadata metadata;
  metadata.pid = reader.required<std::int32_t>("pid");
  metadata.realCLIPath = reader.required<std::string>("realCLIPath");
  metadata.socketPath = reader.required<std::string>("socketPath");
  metadata.hasDesktopPipe = reader.required<bool>("hasDesktopPipe");
  metadata.desktopPipePath = reader.optional<std::string>("desktopPipePath");
  metadata.startedAtMs = reader.required<std::int64_t>("startedAtMs");
  metadata.shimVersion = reader.required<std::string>("shimVersion");
  return metadata;
}

}  // namespace hx
