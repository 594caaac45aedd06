#include "platform/net/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace hx::net {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

TlsIdentity makeTlsIdentity(Bytes privateKeyPkcs8, Bytes certificateDer) {
  const unsigned char* keyBytes = privateKeyPkcs8.data();
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(privateKeyPkcs8.size())));
  const unsigned char* certificateBytes = certificateDer.data();
  std::unique_ptr<X509, CertificateFree> certificate(
      d2i_X509(nullptr, &certificateBytes, static_cast<long>(certificateDer.size())));
  if (!key || !certificate || certificateBytes != certificateDer.data() + certificateDer.size()) {
    throw TlsIdentityError(TlsIdentityError::Kind::unreadable, "key or certificate unreadable");
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    throw TlsIdentityError(TlsIdentityError::Kind::mismatch, "certificate made for another key");
  }
  return {std::move(privateKeyPkcs8), std::move(certificateDer)};
}

}  // namespace hx::net
