#include "host/codex/cli/studio_turn_patch.h"

#include <nlohmann/json.hpp>

#include "core/base/posix_file.h"
#include "core/chat/chat_line.h"
#include "core/codec/json_codec.h"

namespace hx {

Json StudioTurnPatch::toJson() const { return JsonObjectWriter().put("text", text).put("revision", revision).take(); }

StudioTurnPatch StudioTurnPatch::fromJson(const Json& json) {
  const JsonObjectReader r(json, "StudioTurnPatch");
  return StudioTurnPatch{.text = r.required<std::string>("text"), .revision = r.required<std::int64_t>("revision")};
}

std::filesystem::path StudioTurnPatch::folder(const std::filesystem::path& data) {
  return data / "Halvix" / "TurnChanges";
}

std::filesystem::path StudioTurnPatch::fileURL(const std::filesystem::path& data, std::string_view threadID,
                                               std::string_view turnID) {
  return folder(data) / ChatLine::stableID(threadID, turnID, 0, "changes").toString();
}

void StudioTurnPatch::save(const std::filesystem::path& data, std::string_view threadID, std::string_view turnID,
                           const StudioTurnPatch& patch) {
  const std::filesystem::path file = fileURL(data, threadID, turnID);
  createFolders(file.parent_path(), 0700);
  const std::string bytes = patch.toJson().dump();
  Folder::open(file.parent_path())
      .replace(file.filename().string(), bytesOf(bytes), 0600);
}

std::optional<StudioTurnPatch> StudioTurnPatch::load(const std::filesystem::path& data, std::string_view threadID,
                                                     std::string_view turnID) {
  try {
    const std::filesystem::path file = fileURL(data, threadID, turnID);
    const Bytes bytes = Folder::open(file.parent_path()).read(file.filename().string());
    const Json json = Json::parse(bytes.begin(), bytes.end());
    return fromJson(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace hx
