#pragma once

#include <string>

#include "core/codec/url.h"

namespace hx {

// The WebSocket address of a relay service's control connection: "wss" for an
// "https" service, "ws" only for "http" on exactly "127.0.0.1" or
// "localhost"; the service's path without its outer "/" followed by "/v2/ws";
// no user information, query or fragment. Throws
// ConnectionFault::invalidMessage for any other address.
std::string relaySocketAddress(const Url& service);

}  // namespace hx
