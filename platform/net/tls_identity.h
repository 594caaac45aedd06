#pragma once

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace hx::net {

// A private key and the certificate made for it, in the forms a TLS server
// loads: PKCS#8 DER and X.509 DER.
struct TlsIdentity {
  Bytes privateKey;
  Bytes certificate;
};

class TlsIdentityError : public Error {
 public:
  enum class Kind {
    unreadable,  // the key or the certificate does not parse
    mismatch,    // the certificate names another key
  };
  TlsIdentityError(Kind kind, const std::string& what) : Error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Binds the two after checking that they parse and belong together; throws
// TlsIdentityError otherwise.
TlsIdentity makeTlsIdentity(Bytes privateKeyPkcs8, Bytes certificateDer);

}  // namespace hx::net
