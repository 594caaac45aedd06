#include "host/keychain/server_identity.h"

#include "core/protocol/connection_fault.h"
#include "core/trust/host_certificate.h"
#include "core/trust/identity_crypto.h"

namespace hx {
namespace {

constexpr std::string_view kKeyAccount = "host-tls-key";
constexpr std::string_view kCertificateAccount = "host-tls-certificate";

}  // namespace

ServerIdentity ServerIdentity::load(const KeychainStore& keychain, WallTime now) {
  const crypto::P256PrivateKey key = keychain.signingKey(kKeyAccount);
  std::optional<Bytes> certificate = keychain.read(kCertificateAccount);
  const bool expiring = certificate && HostCertificate::validity(*certificate) &&
                        HostCertificate::needsRenewal(*certificate, now);
  if (!certificate || expiring) {
    certificate = HostCertificate::make(key, now);
    keychain.write(*certificate, kCertificateAccount);
  }
  Bytes pkcs8 = key.pkcs8();
  try {
    return ServerIdentity{net::makeTlsIdentity(std::move(pkcs8), *certificate), *certificate};
  } catch (const net::TlsIdentityError& e) {
    throw ConnectionFault::unavailable(e.kind() == net::TlsIdentityError::Kind::mismatch
                                           ? "Certificate mismatch."
                                           : "Couldn't create identity.");
  }
}

std::string ServerIdentity::fingerprint() const { return IdentityCrypto::fingerprint(certificate); }

}  // namespace hx
