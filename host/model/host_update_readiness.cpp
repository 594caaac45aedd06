#include "host/model/host_update_readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

#ifndef HX_VERSION
#define HX_VERSION ""
#endif

namespace hx {
namespace {

const Logger& log() {
  static const Logger logger("update");
  return logger;
}

// The file's bytes when it is a regular file of this user shorter than
// `limit`; every check is made on the descriptor that is read, so the file
// cannot be swapped between check and read.
std::optional<std::string> readOwnSmallFile(const std::filesystem::path& path, std::size_t limit) {
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid() ||
      static_cast<std::size_t>(info.st_size) >= limit) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (content.size() >= limit) return std::nullopt;
  }
  return content;
}

void writeQuietly(const std::filesystem::path& path, const std::string& text) {
  try {
    replaceFile(path, bytesOf(text), 0600);
  } catch (const std::exception& e) {
    log().warning(std::string("cannot write ") + e.what());
  }
}

}  // namespace

HostUpdateReadiness::HostUpdateReadiness(std::filesystem::path directory, std::string bundlePath,
                                         std::string version, int pid)
    : directory_(std::move(directory)),
      bundlePath_(std::move(bundlePath)),
      version_(std::move(version)),
      pid_(pid) {}

HostUpdateReadiness HostUpdateReadiness::forThisProcess(std::filesystem::path directory) {
  std::error_code ec;
  auto executable = std::filesystem::canonical("/proc/self/exe", ec);
  return HostUpdateReadiness(std::move(directory), ec ? std::string() : executable.string(),
                             HX_VERSION, static_cast<int>(getpid()));
}

std::optional<Json> HostUpdateReadiness::pendingRequest() const {
  const auto text = readOwnSmallFile(directory_ / kRequestFile, kMaxRequestBytes);
  if (!text) return std::nullopt;
  Json request;
  try {
    request = parseJson(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  const auto target = request.find("target");
  if (target == request.end() || !target->is_string() || *target != bundlePath_) {
    return std::nullopt;
  }
  return request;
}

std::optional<std::string> HostUpdateReadiness::pendingNonce() const {
  const auto request = pendingRequest();
  if (!request) return std::nullopt;
  const auto nonce = request->find("nonce");
  if (nonce == request->end() || !nonce->is_string()) return std::nullopt;
  return nonce->get<std::string>();
}

std::optional<std::string> HostUpdateReadiness::writeReadiness(bool screen, bool accessibility, bool signaling,
                                                               bool clientDecodedFrame, WallTime now) {
  if (!launchTime_) launchTime_ = now;
  std::optional<std::string> nonce = pendingNonce();
  std::string text;
  try {
    text = dumpJson(JsonObjectWriter()
                        .put("time", now.unixSeconds())
                        .put("launchTime", launchTime_->unixSeconds())
                        .put("pid", pid_)
                        .put("version", version_)
                        .put("bundlePath", bundlePath_)
                        .put("nonce", nonce.value_or(""))
                        .put("screen", screen)
                        .put("accessibility", accessibility)
                        .put("signaling", signaling)
                        .put("clientDecodedFrame", clientDecodedFrame)
                        .take());
  } catch (const std::exception&) {
    return nonce;
  }
  try {
    ensurePrivateFolder(directory_);
  } catch (const std::exception& e) {
    log().warning(std::string("readiness folder: ") + e.what());
  }
  writeQuietly(directory_ / kReadinessFile, text);
  return nonce;
}

void HostUpdateReadiness::writeCancel() const {
  const std::optional<std::string> nonce = pendingNonce();
  if (!nonce) return;
  writeQuietly(directory_ / kCancelFile, dumpJson(JsonObjectWriter().put("nonce", *nonce).take()));
}

}  // namespace hx
