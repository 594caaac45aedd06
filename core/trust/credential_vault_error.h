#pragma once

#include <exception>

namespace hx {

// The credential vault's own failures. File-system failures come as
// std::system_error and a record that does not open as crypto::AuthenticationFailure.
class CredentialVaultError : public std::exception {
 public:
  enum class Kind {
    fileReadCorruptFile,     // key file missing while records exist, or of the wrong length
    fileWriteNoPermission,   // the lock file cannot be opened
    fileLocking,             // the lock cannot be taken
    fileWriteUnknown,        // the sealed form of a record cannot be made
    incorrectParameterSize,  // a record file too short to hold nonce and tag
  };

  explicit CredentialVaultError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

}  // namespace hx
