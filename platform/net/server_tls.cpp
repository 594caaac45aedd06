#include "platform/net/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/ssl/context.hpp>

#include "platform/net/tls_identity.h"

namespace hx::net::detail {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

std::unique_ptr<BIO, BioFree> memoryOf(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

[[noreturn]] void unreadable(const char* what) {
  ERR_clear_error();
  throw TlsIdentityError(TlsIdentityError::Kind::unreadable, what);
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(
    const ServerCertificate& certificate) {
  auto keyBio = memoryOf(certificate.keyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) unreadable("the private key is not a PEM key");

  auto chainBio = memoryOf(certificate.chainPem);
  std::unique_ptr<X509, CertificateFree> leaf(
      chainBio ? PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) unreadable("the certificate chain holds no PEM certificate");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    throw TlsIdentityError(TlsIdentityError::Kind::mismatch, "certificate made for another key");
  }

  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    unreadable("the certificate or its key cannot be used");
  }
  // The rest of the chain, the intermediates an ACME client writes after the leaf.
  for (;;) {
    X509* next = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr);
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(context.get(), next) != 1) {
      X509_free(next);
      unreadable("the certificate chain cannot be used");
    }
  }
  // The loop ends on the end of the data, which OpenSSL reports as an error.
  ERR_clear_error();
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                         SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // No resumption: a cached session is memory held for every connection,
  // and a ticket is a message written on every handshake, to save a
  // reconnecting client one signature, which the server can afford.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context.get(), 0);
  // An idle connection gives its record buffers (some 34 KiB) back: a relay
  // holds thousands of idle connections.
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
  return std::make_shared<boost::asio::ssl::context>(context.release());
}

}  // namespace hx::net::detail
