#include "host/relay/pairing_store.h"

#include "common/relay/relay_credentials.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/folders.h"

namespace hx {
namespace {

std::string jsonAccount(std::string_view name) { return "v2:" + std::string(name); }
std::string rawAccount(std::string_view name) { return "v1:" + std::string(name); }

}  // namespace

PairingStore::PairingStore(const std::filesystem::path& dataFolder, const KeychainStore& keychain)
    : vault_(dataFolder / "Credentials" / Folders::kAppFolderName), keychain_(keychain) {}

template <class T>
std::optional<T> PairingStore::load(std::string_view name) const {
  const auto record = vault_.read(jsonAccount(name));
  if (!record) return std::nullopt;
  return decodeJson<T>(
      std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
}

template <class T>
void PairingStore::save(std::string_view name, const T& value) const {
  const std::string text = encodeJson(value);
  vault_.write(Bytes(text.begin(), text.end()), jsonAccount(name));
}

template std::optional<RelayCredentials> PairingStore::load(std::string_view) const;
template std::optional<TrustedKeys> PairingStore::load(std::string_view) const;
template void PairingStore::save(std::string_view, const RelayCredentials&) const;
template void PairingStore::save(std::string_view, const TrustedKeys&) const;

std::optional<Bytes> PairingStore::rawData(std::string_view name) const noexcept {
  try {
    if (auto stored = vault_.read(rawAccount(name))) return stored;
    auto older = keychain_.read(name);
    if (!older) return std::nullopt;
    // The keychain item stays: an older copy of the host may still read it.
    vault_.write(*older, rawAccount(name));
    return older;
  } catch (...) {
    return std::nullopt;
  }
}

void PairingStore::writeRaw(const Bytes& data, std::string_view name) const {
  vault_.write(data, rawAccount(name));
}

crypto::P256PrivateKey PairingStore::signingKey(std::string_view name) const {
  return keptSigningKey(rawData(name), [&](const Bytes& raw) { writeRaw(raw, name); });
}

}  // namespace hx
