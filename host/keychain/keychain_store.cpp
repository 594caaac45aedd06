#include "host/keychain/keychain_store.h"

#include <string>

#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

template <class Body>
auto keychainCall(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw ConnectionFault::unavailable(std::string("Key store error: ") + e.what());
  }
}

// A key's raw bytes leave memory however the function ends.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { crypto::secureZero(bytes); }
};

}  // namespace

KeychainStore::KeychainStore(const std::filesystem::path& dataFolder)
    : vault_(dataFolder / "Keychain" / std::string(kService)) {}

std::optional<Bytes> KeychainStore::read(std::string_view account) const {
  return keychainCall([&] { return vault_.read(account); });
}

void KeychainStore::write(const Bytes& data, std::string_view account) const {
  keychainCall([&] { vault_.write(data, account); });
}

void KeychainStore::remove(std::string_view account) const {
  keychainCall([&] { vault_.remove(account); });
}

crypto::P256PrivateKey KeychainStore::signingKey(std::string_view account) const {
  return keptSigningKey(read(account), [&](const Bytes& raw) { write(raw, account); });
}

crypto::P256PrivateKey keptSigningKey(std::optional<Bytes> stored,
                                      const std::function<void(const Bytes&)>& store) {
  if (stored) {
    const WipeOnExit wipe{*stored};
    return crypto::P256PrivateKey::fromRaw(*stored);
  }
  const auto key = crypto::P256PrivateKey::generate();
  Bytes raw = key.rawRepresentation();
  const WipeOnExit wipe{raw};
  store(raw);
  return key;
}

}  // namespace hx
