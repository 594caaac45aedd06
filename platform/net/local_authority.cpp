#include "platform/net/local_authority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace hx::net {
namespace {

struct LocalKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct LocalCertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct LocalBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using LocalKey = std::unique_ptr<EVP_PKEY, LocalKeyFree>;
using LocalCertificate = std::unique_ptr<X509, LocalCertificateFree>;

constexpr long kLocalDaySeconds = 86400;

[[noreturn]] void authorityFault(const std::string& what) {
  ERR_clear_error();
  throw LocalAuthorityError("cannot make the local certificates: " + what);
}

// A name a certificate can carry: letters, digits, "-" and ".", as a host
// name is written.
bool isCertifiableName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string::npos;
}

LocalKey newLocalKey() {
  LocalKey key(EVP_EC_gen("P-256"));
  if (!key) authorityFault("no P-256 key");
  return key;
}

void addLocalExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) authorityFault("extension " + value);
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) authorityFault("extension " + value);
}

LocalCertificate newLocalCertificate(const std::string& commonName, EVP_PKEY* key, WallTime now, int days) {
  LocalCertificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) authorityFault("no certificate");
  // A random serial of 16 bytes, positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) authorityFault("no random serial");
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr) authorityFault("serial");
  time_t start = static_cast<time_t>(now.unixSeconds()) - kLocalDaySeconds;
  if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &start) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days + 1, 0, &start) == nullptr) {
    authorityFault("validity");
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    authorityFault("subject");
  }
  return certificate;
}

std::string localPemOf(X509* certificate) {
  std::unique_ptr<BIO, LocalBioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) authorityFault("PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string localPemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, LocalBioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) authorityFault("PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

LocalCertificates makeLocalCertificates(const std::string& name, const std::string& ip, WallTime now, int days) {
  if (!isCertifiableName(name)) {
    throw LocalAuthorityError("\"" + name + "\" is no host name: use letters, digits, \"-\" and \".\", as relay.home.arpa");
  }
  unsigned char address[16];
  const bool ipv4 = inet_pton(AF_INET, ip.c_str(), address) == 1;
  const bool ipv6 = !ipv4 && inet_pton(AF_INET6, ip.c_str(), address) == 1;
  if (!ipv4 && !ipv6) throw LocalAuthorityError("\"" + ip + "\" is no IP address: write it as 192.168.1.20 or fd00::20");
  const std::string mask = ipv4 ? "255.255.255.255" : "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";

  const LocalKey authorityKey = newLocalKey();
  const LocalCertificate authority = newLocalCertificate("Halvix Relay local authority for " + name, authorityKey.get(), now, days);
  if (X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get())) != 1) authorityFault("issuer");
  addLocalExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addLocalExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addLocalExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  addLocalExtension(authority.get(), authority.get(), NID_name_constraints,
               "critical,permitted;DNS:" + name + ",permitted;IP:" + ip + "/" + mask);
  if (X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) == 0) authorityFault("signing the authority");

  const LocalKey relayKey = newLocalKey();
  const LocalCertificate relay = newLocalCertificate(name, relayKey.get(), now, days);
  if (X509_set_issuer_name(relay.get(), X509_get_subject_name(authority.get())) != 1) authorityFault("issuer");
  addLocalExtension(relay.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addLocalExtension(relay.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addLocalExtension(relay.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  addLocalExtension(relay.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  addLocalExtension(relay.get(), authority.get(), NID_subject_alt_name, "DNS:" + name + ",IP:" + ip);
  if (X509_sign(relay.get(), authorityKey.get(), EVP_sha256()) == 0) authorityFault("signing the relay's certificate");

  // The authority's key goes with this function: nothing more is ever
  // signed by it.
  const std::string authorityPem = localPemOf(authority.get());
  return {authorityPem, localPemOf(relay.get()) + authorityPem, localPemOf(relayKey.get())};
}

}  // namespace hx::net
