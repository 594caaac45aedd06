#include "services/lockeduse/service_settings.h"

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/peer_requirement.h"

namespace hx {

ServiceSettings ServiceSettings::system() {
  ServiceSettings settings;
  settings.socketFolder = LockedUseService::socketFolder;
  settings.stateDirectory = HX_LOCKEDUSE_STATE_DIR;
  settings.module = HX_PAM_MODULE_PATH;
  settings.compatibilityLists = lockeduse::LinuxLockedUseSystem::compatibilityLists();
  return settings;
}

namespace {

// The service acts on what its files say (a lock command runs as root): a
// file it reads, and every folder above it, must be the service user's and
// writable by nobody else, with no link on the way.
void requireServiceFile(const std::string& what, const std::filesystem::path& file, uid_t serviceUser) {
  if (auto fault = lockeduse::installedChainFault(file, serviceUser)) {
    throw TestModeError("refusing the " + what + " " + file.string() + ": " + *fault);
  }
}

}  // namespace

ServiceSettings ServiceSettings::readTestMode(const std::filesystem::path& given, uid_t serviceUser) {
  const std::filesystem::path file = std::filesystem::absolute(given);
  requireServiceFile("test mode file", file, serviceUser);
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
    if (auto list = r.optional<std::string>("compatibilityList")) settings.compatibilityLists = {*list};
    if (auto module = r.optional<std::string>("module")) settings.module = *module;
    settings.installed = r.optional<bool>("installed").value_or(false);
  } catch (const DecodeError& e) {
    throw TestModeError("cannot read the test mode file " + file.string() + ": " + e.what());
  }
  // Everything the service keeps goes into this one folder, which must be
  // the service user's alone, as must the folders above it.
  if (auto fault = lockeduse::folderChainFault(settings.socketFolder, serviceUser)) {
    throw TestModeError("refusing the test mode folder " + settings.socketFolder.string() + ": " + *fault);
  }
  // The lock command runs as the service user: its program is held to the
  // same rule, at the place it really lies.
  if (!settings.lockCommand.empty()) {
    std::error_code error;
    const auto program = std::filesystem::canonical(settings.lockCommand.front(), error);
    if (error) {
      throw TestModeError("refusing the lock command " + settings.lockCommand.front() + ": " + error.message());
    }
    requireServiceFile("lock command", program, serviceUser);
    settings.lockCommand.front() = program.string();
  }
  settings.programOwner = serviceUser;
  return settings;
}

}  // namespace hx
