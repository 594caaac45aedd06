#include "host/app/settings_models.h"

#include <system_error>

#include "core/base/posix_file.h"
#include "core/codec/unicode_text.h"
#include "host/model/host_model.h"

namespace hx {

namespace {

std::string trimmed(std::string_view text) { return std::string(Unicode::trimWhitespaceAndNewlines(text)); }

std::optional<std::string> readTrimmed(const std::filesystem::path& file) {
  // A folder or a file that cannot be read counts as missing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto text = readWholeFile(file);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

std::string orFallback(const std::optional<std::string>& value, const char* fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

bool ConnectionSettingsModel::customised(const HostSnapshot& host, const std::string& defaultAddress) {
  return trimmed(host.serviceAddress) != defaultAddress;
}

std::string ConnectionSettingsModel::stateText(const HostSnapshot& host) {
  return host.desiredRunning ? host.status : std::string(kOff);
}

std::string ConnectionSettingsModel::lastError(const HostSnapshot& host) {
  if (host.error) return *host.error;
  if (host.retryReason) return "Cannot connect: " + *host.retryReason + ". Trying again.";
  return {};
}

std::string ConnectionSettingsModel::addressProblem(std::string_view typed) { return HostModel::addressProblem(typed); }

std::string ConnectionSettingsModel::deviceID(const HostSnapshot& host) {
  return host.registrationDeviceID.empty() ? std::string(kNotRegistered) : host.registrationDeviceID;
}

bool ConnectionSettingsModel::saveAndConnectEnabled(const HostSnapshot& host) {
  return HostModel::serviceURL(host.serviceAddress).has_value();
}

std::string AboutInfo::versionLine(const std::optional<std::string>& name, const std::optional<std::string>& version,
                                   const std::optional<std::string>& build) {
  return orFallback(name, "Halvix") + " " + orFallback(version, "1.0.0") + " (" + orFallback(build, "1") + ")";
}

std::string AboutInfo::builtVersionLine() { return versionLine("Halvix Host", HX_VERSION, HX_BUILD_NUMBER); }

std::string AboutInfo::noticesText(const std::filesystem::path& folder) {
  return readTrimmed(folder / kNoticesFile).value_or("");
}

std::string AboutInfo::licenseText(const std::filesystem::path& folder) {
  if (auto text = readTrimmed(folder / kLicensesFolder / kLicenseFile)) return *text;
  if (auto text = readTrimmed(folder / kLicenseFile)) return *text;
  return kBuiltInLicense;
}

std::filesystem::path AboutInfo::sharedFolder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = program.parent_path().parent_path() / "share" / "halvix";
    if (std::filesystem::is_directory(beside, error)) return beside;
  }
  return HX_INSTALL_DATADIR;
}

}  // namespace hx
