#pragma once

#include <string>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "host/keychain/keychain_store.h"
#include "platform/net/tls_identity.h"

namespace hx {

// The host's TLS identity: a P-256 key ("host-tls-key") and a self-signed
// certificate for it ("host-tls-certificate"), both kept in the keychain
// store.
struct ServerIdentity {
  net::TlsIdentity identity;
  Bytes certificate;  // DER

  // Made on first use and reused afterwards; a stored certificate within a
  // month of its end is made again, so a host that runs for years never
  // presents an expired one. Throws "Keychain error: ..." from the store, the
  // key library's error for a malformed stored key, ConnectionFault
  // "Couldn't create identity." for an unreadable certificate and
  // "Certificate mismatch." for one made for another key (left in place).
  static ServerIdentity load(const KeychainStore& keychain, WallTime now);

  // Lower-case hexadecimal SHA-256 of the certificate.
  std::string fingerprint() const;
};

}  // namespace hx
