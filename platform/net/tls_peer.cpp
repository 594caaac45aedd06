#include "platform/net/tls_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace hx::net::detail {

std::string requirePeerCertificates(SSL_CTX* context,
                                    const std::optional<std::filesystem::path>& trusted) {
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  const int loaded = trusted ? SSL_CTX_load_verify_locations(context, trusted->c_str(), nullptr)
                             : SSL_CTX_set_default_verify_paths(context);
  if (loaded != 1) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
  }
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return "TLS 1.2 not available";
  return {};
}

bool expectPeerName(SSL* connection, const std::string& host, bool isIpLiteral) {
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  if (isIpLiteral) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(connection, host.c_str()) == 1;
}

}  // namespace hx::net::detail
