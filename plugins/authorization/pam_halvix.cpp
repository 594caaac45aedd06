// The unlock PAM module. Placed as "auth sufficient" before the screen
// locker's or greeter's own rules, it lets one authentication succeed when
// the locked-use service grants its one-shot permit for it, and otherwise
// steps aside (PAM_IGNORE) so the user unlocks at the computer as before. It
// never turns an error into success.
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/random.h>
#include <syslog.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/authorization/module_options.h"
#include "plugins/authorization/permit_client.h"

namespace {

using hx::pam::ModuleOptions;

// pam_set_data's name for "this module granted the authentication".
constexpr const char* grantedKey = "org.halvix.app.locked-use.granted";

std::optional<std::uint32_t> decimalU32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The audit session of this process; 0 when it has none (4294967295).
std::uint32_t ownAuditSession() {
  std::ifstream file("/proc/self/sessionid");
  std::string text;
  if (!(file >> text)) return 0;
  const auto value = decimalU32(text);
  return value && *value != 0xFFFFFFFFu ? *value : 0;
}

// A greeter authenticates for the user at the console: its audit session is
// logind's active session of seat0, whose name is the audit session number
// where the system keeps one. 0 when there is none.
std::uint32_t consoleAuditSession() {
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, nullptr) < 0 || session == nullptr) return 0;
  const auto value = decimalU32(session);
  std::free(session);
  return value.value_or(0);
}

bool isSupportedLocker(const ModuleOptions& options) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  for (const std::string& locker : options.lockers) {
    if (self == std::filesystem::path(locker)) return true;
  }
  return false;
}

// A random authentication number, never 0, never the same twice in practice
// (64 bits from the kernel's generator).
std::optional<std::uint64_t> newAuthorizationSession() {
  for (;;) {
    std::uint64_t value = 0;
    const ssize_t got = ::getrandom(&value, sizeof(value), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(value))) return std::nullopt;
    if (value != 0) return value;
  }
}

int authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  const auto options = ModuleOptions::parse(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    pam_syslog(pamh, LOG_ERR, "unusable module arguments; not asking for a remote unlock");
    return PAM_IGNORE;
  }

  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_SERVICE, &item) != PAM_SUCCESS || item == nullptr ||
      options->service != static_cast<const char*>(item)) {
    return PAM_IGNORE;
  }

  const char* userName = nullptr;
  if (pam_get_item(pamh, PAM_USER, reinterpret_cast<const void**>(&userName)) != PAM_SUCCESS ||
      userName == nullptr || *userName == '\0') {
    return PAM_IGNORE;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(userName, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return PAM_IGNORE;
  }
  const uid_t user = found->pw_uid;

  // Root is a greeter; anyone else must be the user's own screen locker,
  // unlocking the user it runs as.
  const uid_t caller = ::getuid();
  std::uint32_t auditSession = 0;
  if (caller == 0) {
    auditSession = consoleAuditSession();
  } else {
    if (caller != user || ::geteuid() != user || !isSupportedLocker(*options)) return PAM_IGNORE;
    auditSession = ownAuditSession();
  }

  const auto authorizationSession = newAuthorizationSession();
  if (!authorizationSession) return PAM_IGNORE;

  const hx::lockeduse::PermitRequest request{static_cast<std::uint32_t>(user), auditSession, *authorizationSession};
  if (!hx::pam::askForPermit(options->socket, options->serverUID, request)) return PAM_IGNORE;

  if (pam_set_data(pamh, grantedKey, const_cast<char*>(grantedKey), nullptr) != PAM_SUCCESS) return PAM_IGNORE;
  pam_syslog(pamh, LOG_NOTICE, "remote unlock granted for %s", userName);
  return PAM_SUCCESS;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc, const char** argv) {
  try {
    return authenticate(pamh, argc, argv);
  } catch (...) {
    return PAM_IGNORE;
  }
}

// Credentials are the locker's own business; the module only confirms the
// authentication it granted itself.
__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* pamh, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  const void* granted = nullptr;
  if (pam_get_data(pamh, grantedKey, &granted) == PAM_SUCCESS && granted != nullptr) return PAM_SUCCESS;
  return PAM_IGNORE;
}

}  // extern "C"
