#pragma once

// For .cpp files of platform/net only: the TLS context the server hands to
// each new connection.

#include <memory>

#include "platform/net/http_server.h"

namespace boost::asio::ssl {
class context;
}

namespace hx::net::detail {

// A server context for `certificate`: TLS 1.2 at least, no client
// certificates asked for. Throws TlsIdentityError when the chain or the key
// does not parse (unreadable) or the leaf names another key (mismatch).
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(
    const ServerCertificate& certificate);

}  // namespace hx::net::detail
