#include "core/trust/host_certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>
#include <memory>

#include "core/base/random.h"
#include "core/trust/openssl_owned.h"

namespace hx::HostCertificate {
namespace {

constexpr const char* commonName = "Halvix Host";

[[noreturn]] void fail(const char* what) {
  throw crypto::CryptoError(std::string("host certificate: ") + what);
}

void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

OpenSslOwned<EVP_PKEY, EVP_PKEY_free> openSslKey(const crypto::P256PrivateKey& key) {
  Bytes der = key.pkcs8();
  const unsigned char* p = der.data();
  OpenSslOwned<EVP_PKEY, EVP_PKEY_free> pkey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  crypto::secureZero(der);
  require(pkey != nullptr, "the key cannot be loaded");
  return pkey;
}

// 16 random bytes behind a 0x00 byte: the serial always has 17 content bytes.
// The top bit of the first random byte is set so that the 0x00 is the sign
// byte DER requires; without it the leading zero would be padding that X.509
// parsers refuse.
void setSerial(X509* certificate) {
  Bytes random = randomBytes(16);
  random[0] |= 0x80;
  OpenSslOwned<BIGNUM, BN_free> number(
      BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
  require(number != nullptr, "serial");
  OpenSslOwned<ASN1_INTEGER, ASN1_INTEGER_free> serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  require(serial && X509_set_serialNumber(certificate, serial.get()) == 1, "serial");
}

void setName(X509* certificate) {
  OpenSslOwned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  require(name && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char*>(commonName), -1,
                                             -1, 0) == 1,
          "name");
  require(X509_set_issuer_name(certificate, name.get()) == 1 &&
              X509_set_subject_name(certificate, name.get()) == 1,
          "name");
}

// GeneralizedTime for every year, in whole seconds of UTC.
void setValidity(X509* certificate, WallTime now) {
  const auto second = static_cast<std::time_t>(std::floor(now.unixSeconds()));
  const std::time_t start = second - backdating.count();
  const std::time_t end = second + lifetime.count();
  OpenSslOwned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> notBefore(
      ASN1_GENERALIZEDTIME_set(nullptr, start));
  OpenSslOwned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> notAfter(
      ASN1_GENERALIZEDTIME_set(nullptr, end));
  require(notBefore && notAfter && X509_set1_notBefore(certificate, notBefore.get()) == 1 &&
              X509_set1_notAfter(certificate, notAfter.get()) == 1,
          "validity");
}

// Basic constraints (critical, not a CA), key usage (critical,
// digitalSignature), extended key usage (serverAuth), in this order.
void addExtensions(X509* certificate) {
  OpenSslOwned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
  require(constraints && X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1,
                                           X509V3_ADD_DEFAULT) == 1,
          "basic constraints");

  OpenSslOwned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(ASN1_BIT_STRING_new());
  require(
      usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) == 1 &&
          X509_add1_ext_i2d(certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1,
      "key usage");

  OpenSslOwned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> purposes(EXTENDED_KEY_USAGE_new());
  require(purposes && sk_ASN1_OBJECT_push(purposes.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
              X509_add1_ext_i2d(certificate, NID_ext_key_usage, purposes.get(), 0,
                                X509V3_ADD_DEFAULT) == 1,
          "extended key usage");
}

std::optional<WallTime> timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return WallTime::fromUnixSeconds(static_cast<double>(timegm(&parts)));
}

}  // namespace

Bytes make(const crypto::P256PrivateKey& key, WallTime now) {
  const auto pkey = openSslKey(key);
  OpenSslOwned<X509, X509_free> certificate(X509_new());
  require(certificate != nullptr, "allocation");
  require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
  setSerial(certificate.get());
  setName(certificate.get());
  setValidity(certificate.get(), now);
  require(X509_set_pubkey(certificate.get(), pkey.get()) == 1, "public key");
  addExtensions(certificate.get());
  require(X509_sign(certificate.get(), pkey.get(), EVP_sha256()) > 0, "signing failed");

  const int size = i2d_X509(certificate.get(), nullptr);
  require(size > 0, "encoding");
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  require(i2d_X509(certificate.get(), &out) == size, "encoding");
  return der;
}

std::optional<Validity> validity(ByteView der) {
  const unsigned char* p = der.data();
  OpenSslOwned<X509, X509_free> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate || p != der.data() + der.size()) return std::nullopt;
  const auto notBefore = timeOf(X509_get0_notBefore(certificate.get()));
  const auto notAfter = timeOf(X509_get0_notAfter(certificate.get()));
  if (!notBefore || !notAfter) return std::nullopt;
  return Validity{*notBefore, *notAfter};
}

bool needsRenewal(ByteView der, WallTime now) {
  const auto period = validity(der);
  return !period || now < period->notBefore || period->notAfter - now <= renewalMargin;
}

}  // namespace hx::HostCertificate
