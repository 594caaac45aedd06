#pragma once

// For .cpp files of platform/net only: the checks every TLS client of Halvix
// makes, on OpenSSL's own handles.

#include <openssl/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace hx::net::detail {

// Peer verification on, TLS 1.2 at least, and the certificate authorities of
// `trusted` (a PEM file) or else of the system's store. Gives an error text,
// empty on success.
std::string requirePeerCertificates(SSL_CTX* context,
                                    const std::optional<std::filesystem::path>& trusted);

// The name the peer's certificate must carry: the IP address itself for an
// address literal, else the host name (no partial wildcards), which also goes
// out as SNI. The check happens inside OpenSSL's chain verification, so a
// certificate for another name fails the handshake itself. False when the
// name cannot be set.
bool expectPeerName(SSL* connection, const std::string& host, bool isIpLiteral);

}  // namespace hx::net::detail
