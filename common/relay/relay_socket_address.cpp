#include "common/relay/relay_socket_address.h"

#include "core/protocol/connection_fault.h"

namespace hx {

std::string relaySocketAddress(const Url& service) {
  const bool loopbackHttp =
      service.scheme == "http" && (service.host == "127.0.0.1" || service.host == "localhost");
  if (service.scheme != "https" && !loopbackHttp) throw ConnectionFault::invalidMessage();
  // A credential in the address would travel with every connection attempt.
  if (service.user || service.password) throw ConnectionFault::invalidMessage();
  if (!service.host || service.host->empty()) throw ConnectionFault::invalidMessage();

  std::string_view path = service.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);

  std::string address = service.scheme == "https" ? "wss://" : "ws://";
  const bool ipv6 = service.host->find(':') != std::string::npos;
  address += ipv6 ? "[" + *service.host + "]" : *service.host;
  if (service.port && !service.port->empty()) address += ":" + *service.port;
  if (!path.empty()) {
    address += '/';
    address += path;
  }
  address += "/v2/ws";
  return address;
}

}  // namespace hx
