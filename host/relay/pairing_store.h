#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/trust/crypto.h"
#include "core/trust/local_credential_vault.h"
#include "host/keychain/keychain_store.h"

namespace hx {

struct RelayCredentials;

// The paired devices' keys by device identifier, as kept under "host-trusted".
using TrustedKeys = std::map<std::string, Bytes>;

// The host's relay credentials and the keys of its paired devices, in the
// sealed credential vault <data folder>/Credentials/org.halvix.app. JSON
// records live under "v2:<name>", raw bytes (signing keys) under "v1:<name>";
// raw keys still kept in the older keychain store move into the vault the
// first time they are read.
class PairingStore {
 public:
  PairingStore(const std::filesystem::path& dataFolder, const KeychainStore& keychain);

  const std::filesystem::path& directory() const { return vault_.directory(); }

  // The record saved under `name`, or nothing when none was. Throws the
  // vault's errors (an altered record: crypto::AuthenticationFailure, left
  // in place) and DecodeError. Instantiated for RelayCredentials and
  // TrustedKeys.
  template <class T>
  std::optional<T> load(std::string_view name) const;
  // Replaces the record; throws EncodeError or the vault's errors.
  template <class T>
  void save(std::string_view name, const T& value) const;

  // The raw bytes under `name`, taking them over from the keychain store when
  // the vault has none yet; nothing on any error.
  std::optional<Bytes> rawData(std::string_view name) const noexcept;
  void writeRaw(const Bytes& data, std::string_view name) const;
  // The P-256 signing key under `name`, made and stored when there is none.
  // Malformed stored bytes and a failed store throw.
  crypto::P256PrivateKey signingKey(std::string_view name) const;

 private:
  LocalCredentialVault vault_;
  const KeychainStore& keychain_;
};

extern template std::optional<RelayCredentials> PairingStore::load(std::string_view) const;
extern template std::optional<TrustedKeys> PairingStore::load(std::string_view) const;
extern template void PairingStore::save(std::string_view, const RelayCredentials&) const;
extern template void PairingStore::save(std::string_view, const TrustedKeys&) const;

}  // namespace hx
