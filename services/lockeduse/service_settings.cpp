#include "services/lockeduse/service_settings.h"

#include <sys/stat.h>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_service.h"

namespace hx {

ServiceSettings ServiceSettings::system() {
  ServiceSettings settings;
  settings.socketFolder = LockedUseService::socketFolder;
  settings.stateDirectory = HX_LOCKEDUSE_STATE_DIR;
  settings.module = HX_PAM_MODULE_PATH;
  settings.compatibilityList = std::filesystem::path(HX_INSTALL_DATADIR) / LockedUseCertification::listFileName;
  return settings;
}

ServiceSettings ServiceSettings::readTestMode(const std::filesystem::path& file, uid_t serviceUser) {
  const auto text = readWholeFile(file);
  if (!text) throw TestModeError("cannot read the test mode file " + file.string());
  ServiceSettings settings = system();
  settings.testMode = true;
  try {
    const Json json = parseJson(*text);
    JsonObjectReader r(json, "test mode");
    const std::filesystem::path folder = r.required<std::string>("folder");
    settings.socketFolder = folder;
    settings.stateDirectory = folder / "locked-use";
    settings.hostProgram = r.required<std::string>("host");
    settings.guardProgram = r.required<std::string>("guard");
    for (const auto& locker : r.optional<std::vector<std::string>>("lockers").value_or(std::vector<std::string>{})) {
      settings.lockers.emplace_back(locker);
    }
    settings.consoleUser = r.required<std::uint32_t>("consoleUser");
    settings.session = r.optional<std::uint32_t>("session");
    settings.lockCommand = r.optional<std::vector<std::string>>("lockCommand").value_or(std::vector<std::string>{});
    if (auto list = r.optional<std::string>("compatibilityList")) settings.compatibilityList = *list;
    if (auto module = r.optional<std::string>("module")) settings.module = *module;
    settings.installed = r.optional<bool>("installed").value_or(false);
  } catch (const DecodeError& e) {
    throw TestModeError("cannot read the test mode file " + file.string() + ": " + e.what());
  }
  // Everything the service keeps goes into this one folder, which must be
  // the service user's alone.
  struct stat st{};
  if (lstat(settings.socketFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != serviceUser ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw TestModeError("the test mode folder " + settings.socketFolder.string() +
                        " must be a folder of uid " + std::to_string(serviceUser) + " that nobody else can write");
  }
  settings.programOwner = serviceUser;
  return settings;
}

}  // namespace hx
