#include "core/protocol/locked_use_certification.h"

#include <vector>

#include "core/codec/json_codec.h"

namespace hx {

Json LockedUseCertification::toJson() const {
  return JsonObjectWriter()
      .put("osBuild", osBuild)
      .put("displayProfile", displayProfile)
      .put("componentVersion", componentVersion)
      .put("evidence", evidence)
      .take();
}

LockedUseCertification LockedUseCertification::fromJson(const Json& json) {
  JsonObjectReader r(json, "LockedUseCertification");
  return LockedUseCertification{
      .osBuild = r.required<std::string>("osBuild"),
      .displayProfile = r.required<std::string>("displayProfile"),
      .componentVersion = r.required<std::int64_t>("componentVersion"),
      .evidence = r.required<std::string>("evidence"),
  };
}

bool LockedUseCertification::certifies(std::string_view listJson, const std::string& osBuild,
                                       const std::function<std::string()>& displayProfile,
                                       bool comparesDisplayProfile) {
  std::vector<LockedUseCertification> entries;
  try {
    entries = decodeJson<std::vector<LockedUseCertification>>(listJson);
  } catch (const DecodeError&) {
    return false;
  }
  for (const auto& entry : entries) {
    if (entry.osBuild != osBuild) continue;
    if ((!comparesDisplayProfile || entry.displayProfile == displayProfile()) &&
        entry.componentVersion == currentComponentVersion &&
        !entry.evidence.empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace hx
