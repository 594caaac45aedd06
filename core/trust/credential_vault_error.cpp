#include "core/trust/credential_vault_error.h"

namespace hx {
namespace {

const char* describe(CredentialVaultError::Kind kind) {
  using Kind = CredentialVaultError::Kind;
  switch (kind) {
    case Kind::fileReadCorruptFile:
      return "The credential vault's key is missing or damaged.";
    case Kind::fileWriteNoPermission:
      return "The credential vault's lock file can't be opened.";
    case Kind::fileLocking:
      return "The credential vault can't be locked.";
    case Kind::fileWriteUnknown:
      return "The credential record can't be sealed.";
    case Kind::incorrectParameterSize:
      return "The credential record is too short.";
  }
  return "The credential vault failed.";
}

}  // namespace

CredentialVaultError::CredentialVaultError(Kind kind) : Error(describe(kind)), kind_(kind) {}

}  // namespace hx
