#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "core/trust/crypto.h"
#include "core/trust/local_credential_vault.h"

namespace hx {

// Small secrets of the host kept under the service name "org.halvix.app.v1":
// items named by account, each sealed in a credential vault of their own
// (<data folder>/Keychain/org.halvix.app.v1). Failures are thrown as
// ConnectionFault texts "Keychain error: <what failed>".
class KeychainStore {
 public:
  static constexpr std::string_view kService = "org.halvix.app.v1";

  explicit KeychainStore(const std::filesystem::path& dataFolder);

  // The item's bytes, or nothing when the account has no item.
  std::optional<Bytes> read(std::string_view account) const;
  // Replaces or adds the item.
  void write(const Bytes& data, std::string_view account) const;
  // Removes the item; a missing item is not an error.
  void remove(std::string_view account) const;
  // The P-256 signing key kept under `account`, made and stored when absent.
  // Malformed stored bytes throw crypto::CryptoError.
  crypto::P256PrivateKey signingKey(std::string_view account) const;

 private:
  LocalCredentialVault vault_;
};

// The signing key whose raw bytes are `stored` (wiped afterwards), or, when
// there are none, a new key whose raw bytes go to `store` first; a failing
// store throws and the new key is dropped.
crypto::P256PrivateKey keptSigningKey(std::optional<Bytes> stored,
                                      const std::function<void(const Bytes&)>& store);

}  // namespace hx
