#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"

namespace hx {

// The host's side of an outside updater's hand-shake, through three small
// files in the data folder: the updater's "update-request.json", the host's
// "update-readiness.json" (rewritten every second) and its
// "update-cancel.json" (written when the user stops the host).
class HostUpdateReadiness {
 public:
  static constexpr const char* kRequestFile = "update-request.json";
  static constexpr const char* kReadinessFile = "update-readiness.json";
  static constexpr const char* kCancelFile = "update-cancel.json";
  // A request file of this size or more is refused.
  static constexpr std::size_t kMaxRequestBytes = 16384;

  // `bundlePath` is what a request's "target" must name, exactly.
  HostUpdateReadiness(std::filesystem::path directory, std::string bundlePath, std::string version,
                      int pid);
  // This process: the resolved path of its executable, its version and pid.
  static HostUpdateReadiness forThisProcess(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& bundlePath() const { return bundlePath_; }

  // The pending request addressed to this host, or nothing. Read through one
  // descriptor that must be a regular file of this user under 16384 bytes,
  // never following a symbolic link.
  std::optional<Json> pendingRequest() const;
  // Rewrites the readiness file (0600, replaced whole); never fails. The
  // first call fixes the launch time reported from then on. Gives the text
  // "nonce" of the pending request it read, nothing when there is none.
  std::optional<std::string> writeReadiness(bool screen, bool accessibility, bool signaling,
                                            bool clientDecodedFrame, WallTime now);
  // Answers a pending request that carries a text "nonce"; never fails.
  void writeCancel() const;

 private:
  // The text "nonce" of the pending request, nothing without one.
  std::optional<std::string> pendingNonce() const;

  std::filesystem::path directory_;
  std::string bundlePath_;
  std::string version_;
  int pid_;
  std::optional<WallTime> launchTime_;
};

}  // namespace hx
