#pragma once

#include "core/base/error.h"

namespace hx {

// The credential vault's own failures. File-system failures come as
// FileError and a record that does not open as crypto::AuthenticationFailure.
class CredentialVaultError : public Error {
 public:
  enum class Kind {
    fileReadCorruptFile,     // key file missing while records exist, or of the wrong length
    fileWriteNoPermission,   // the lock file cannot be opened
    fileLocking,             // the lock cannot be taken
    fileWriteUnknown,        // the sealed form of a record cannot be made
    incorrectParameterSize,  // a record file too short to hold nonce and tag
  };

  explicit CredentialVaultError(Kind kind);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace hx
