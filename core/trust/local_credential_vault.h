#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/base64.h"

namespace hx {

// Small secret records kept in one folder, each sealed with AES-256-GCM under
// the folder's master key and bound to its account name. Operations of every
// vault object in this process, and of every process on the same folder, run
// one at a time.
//
// Files: "vault.lock" (empty, only locked), "master.key" (the raw 32-byte key,
// made with the first record), and per account "<hex SHA-256 of the account
// name>.sealed" holding nonce | ciphertext | tag with the account name as
// additional data. The folder is 0700, every file 0600, and a file is only
// ever replaced as a whole.
class LocalCredentialVault {
 public:
  // Touches no file.
  explicit LocalCredentialVault(std::filesystem::path directory)
      : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }

  // The record of `account`, or nothing when it has none. Throws
  // CredentialVaultError, FileError, or crypto::AuthenticationFailure
  // for a record altered, moved from another account or sealed under another key.
  std::optional<Bytes> read(std::string_view account) const;
  // Replaces the record of `account`; throws as read does.
  void write(const Bytes& record, std::string_view account) const;
  // Removes the record of `account`; false when it had none. Throws
  // CredentialVaultError or FileError.
  bool remove(std::string_view account) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace hx
