#pragma once

// A certificate authority of one's own for a relay on a local network: the
// authority's certificate, which each machine is told to trust, and the
// relay's certificate for its name and LAN address. The authority may sign
// for that name and address only (name constraints), and its key is not
// kept, so trusting it vouches for nothing else, now or later.

#include <string>

#include "core/base/error.h"
#include "core/base/time.h"

namespace hx::net {

struct LocalCertificates {
  std::string authorityPem;  // to trust on every machine
  std::string chainPem;      // the relay's certificate, then the authority's
  std::string keyPem;        // the relay's private key (PKCS #8)
};

class LocalAuthorityError : public Error {
 public:
  using Error::Error;
};

// Certificates for `name` (a host name such as "relay.home.arpa") and `ip`
// (IPv4 or IPv6), valid from a day before `now` for `days`. Throws
// LocalAuthorityError for a name or address that cannot be certified.
LocalCertificates makeLocalCertificates(const std::string& name, const std::string& ip, WallTime now, int days = 825);

}  // namespace hx::net
