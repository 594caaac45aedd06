#include "core/trust/local_credential_vault.h"

#include <mutex>

#include "core/base/random.h"
#include "core/trust/credential_vault_error.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/vault_folder.h"

namespace hx {
namespace {

constexpr std::string_view lockFileName = "vault.lock";
constexpr std::string_view keyFileName = "master.key";
constexpr std::string_view recordSuffix = ".sealed";
constexpr std::size_t keySize = crypto::aesKeySize;

// One lock for every vault object of the process: the folder lock below is
// per open file, so two objects on one folder would not keep each other out.
std::mutex& processLock() {
  static std::mutex lock;
  return lock;
}

std::string recordName(std::string_view account) {
  return IdentityCrypto::fingerprint(bytesOf(account)) + std::string(recordSuffix);
}

// The master key wiped from memory when it goes out of use.
class MasterKey {
 public:
  explicit MasterKey(Bytes bytes) : bytes_(std::move(bytes)) {}
  ~MasterKey() { crypto::secureZero(bytes_); }
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Bytes loadKey(const VaultFolder& folder, bool mayCreate) {
  const std::string keyFile(keyFileName);
  if (folder.contains(keyFile)) {
    Bytes key = folder.read(keyFile);
    if (key.size() != keySize) {
      crypto::secureZero(key);
      throw CredentialVaultError(CredentialVaultError::Kind::fileReadCorruptFile);
    }
    return key;
  }
  if (!mayCreate) throw CredentialVaultError(CredentialVaultError::Kind::fileReadCorruptFile);
  // Records without their key can never be opened again; a new key would
  // only hide that, so the vault stays broken instead.
  for (const auto& name : folder.names()) {
    if (name.ends_with(recordSuffix)) {
      throw CredentialVaultError(CredentialVaultError::Kind::fileReadCorruptFile);
    }
  }
  Bytes key = randomBytes(keySize);
  folder.replace(keyFile, key);
  return key;
}

template <class Body>
auto underLocks(const std::filesystem::path& directory, Body body) {
  std::lock_guard processWide(processLock());
  VaultFolder folder(directory);
  VaultFolder::Lock fileLock(folder, std::string(lockFileName));
  return body(folder);
}

}  // namespace

std::optional<Bytes> LocalCredentialVault::read(std::string_view account) const {
  return underLocks(directory_, [&](const VaultFolder& folder) -> std::optional<Bytes> {
    const std::string name = recordName(account);
    if (!folder.contains(name)) return std::nullopt;
    const MasterKey key(loadKey(folder, false));
    const Bytes sealed = folder.read(name);
    if (sealed.size() < crypto::gcmNonceSize + crypto::gcmTagSize) {
      throw CredentialVaultError(CredentialVaultError::Kind::incorrectParameterSize);
    }
    return crypto::aesGcmOpenCombined(key.bytes(), sealed, bytesOf(account));
  });
}

void LocalCredentialVault::write(const Bytes& record, std::string_view account) const {
  underLocks(directory_, [&](const VaultFolder& folder) {
    const MasterKey key(loadKey(folder, true));
    Bytes sealed;
    try {
      sealed = crypto::aesGcmSealCombined(key.bytes(), record, bytesOf(account));
    } catch (const crypto::CryptoError&) {
      throw CredentialVaultError(CredentialVaultError::Kind::fileWriteUnknown);
    }
    folder.replace(recordName(account), sealed);
  });
}

bool LocalCredentialVault::remove(std::string_view account) const {
  return underLocks(directory_,
                    [&](const VaultFolder& folder) { return folder.remove(recordName(account)); });
}

}  // namespace hx
