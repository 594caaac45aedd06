// Public Wycheproof vectors against the crypto layer. Every "valid" vector must
// give its expected result and every "invalid" one must be refused. The layer
// takes the strict side of every "acceptable" vector and refuses it: the only
// ones in these files are compressed P-256 points, and Halvix's keys are the
// 65-byte uncompressed form on every wire.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "tests/support/hex.h"
#include "tests/support/test_paths.h"

namespace hx::crypto {
namespace {

using test::fromHex;

Json loadVectors(const std::string& file) {
  const auto path = test::testData() / "wycheproof" / file;
  return nlohmann::ordered_json::parse(test::readFile(path));
}

// Runs `check` on every test of every group and returns how many ran.
// `check` tells whether the layer accepted the vector, or nothing for a vector
// outside the sizes the layer supports (it checks the refusal itself).
int forEachVector(
    const Json& vectors,
    const std::function<std::optional<bool>(const Json& group, const Json& test)>& check) {
  int count = 0;
  for (const auto& group : vectors.at("testGroups")) {
    for (const auto& test : group.at("tests")) {
      const std::string result = test.at("result");
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " (" + result + ") " +
                   test.at("comment").get<std::string>());
      if (const std::optional<bool> accepted = check(group, test)) {
        EXPECT_EQ(*accepted, result == "valid");
      }
      ++count;
    }
  }
  return count;
}

Bytes hexAt(const Json& object, const char* key) {
  return fromHex(object.at(key).get<std::string>());
}

// Vectors write the private scalar as a big-endian integer, sometimes with a
// sign byte or without leading zeros; the layer takes exactly 32 bytes.
Bytes scalar32(const std::string& hex) {
  Bytes raw = fromHex(hex);
  while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
  Bytes out(32 - std::min<std::size_t>(raw.size(), 32), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

TEST(CryptoVectors, EcdsaP256Sha256Der) {
  const int count = forEachVector(loadVectors("ecdsa_secp256r1_sha256_test.json"),
                                  [](const Json& group, const Json& test) {
                                    const Bytes key = hexAt(group.at("publicKey"), "uncompressed");
                                    return ecdsaVerify(key, hexAt(test, "msg"), hexAt(test, "sig"));
                                  });
  EXPECT_EQ(count, 484);
}

TEST(CryptoVectors, EcdhP256UncompressedPoints) {
  const int count = forEachVector(
      loadVectors("ecdh_secp256r1_ecpoint_test.json"), [](const Json&, const Json& test) {
        try {
          const auto key = P256PrivateKey::fromRaw(scalar32(test.at("private").get<std::string>()));
          return key.sharedSecret(hexAt(test, "public")) == hexAt(test, "shared");
        } catch (const CryptoError&) {
          return false;
        }
      });
  EXPECT_EQ(count, 355);
}

TEST(CryptoVectors, AesGcmWith256BitKeys12ByteNoncesAnd16ByteTags) {
  int run = 0;
  const int count =
      forEachVector(loadVectors("aes_gcm_test.json"),
                    [&run](const Json& group, const Json& test) -> std::optional<bool> {
                      const Bytes key = hexAt(test, "key");
                      const Bytes iv = hexAt(test, "iv");
                      const Bytes aad = hexAt(test, "aad");
                      const Bytes msg = hexAt(test, "msg");
                      Bytes sealed = hexAt(test, "ct");
                      const Bytes tag = hexAt(test, "tag");
                      sealed.insert(sealed.end(), tag.begin(), tag.end());

                      const bool supported = group.at("keySize") == 256 &&
                                             group.at("ivSize") == 96 && group.at("tagSize") == 128;
                      if (!supported) {
                        // Other key and nonce sizes are refused outright, valid or not.
                        EXPECT_THROW(aesGcmSeal(key, iv, msg, aad), CryptoError);
                        try {
                          aesGcmOpen(key, iv, sealed, aad);
                          ADD_FAILURE() << "opened under an unsupported size";
                        } catch (const AuthenticationFailure&) {
                          ADD_FAILURE() << "size not refused before authentication";
                        } catch (const CryptoError&) {
                        }
                        return std::nullopt;
                      }
                      ++run;
                      std::optional<bool> accepted;
                      if (test.at("result") == "valid") {
                        EXPECT_EQ(aesGcmSeal(key, iv, msg, aad), sealed);
                      }
                      try {
                        accepted = aesGcmOpen(key, iv, sealed, aad) == msg;
                      } catch (const AuthenticationFailure&) {
                        accepted = false;
                      }
                      return accepted;
                    });
  EXPECT_EQ(count, 316);
  EXPECT_EQ(run, 66);
}

TEST(CryptoVectors, HkdfSha256) {
  const int count =
      forEachVector(loadVectors("hkdf_sha256_test.json"), [](const Json&, const Json& test) {
        try {
          return hkdfSha256(hexAt(test, "ikm"), hexAt(test, "salt"), hexAt(test, "info"),
                            test.at("size").get<std::size_t>()) == hexAt(test, "okm");
        } catch (const CryptoError&) {
          return false;
        }
      });
  EXPECT_EQ(count, 86);
}

TEST(CryptoVectors, HmacSha256) {
  const int count =
      forEachVector(loadVectors("hmac_sha256_test.json"), [](const Json& group, const Json& test) {
        const Bytes key = hexAt(test, "key");
        const Bytes msg = hexAt(test, "msg");
        const Bytes tag = hexAt(test, "tag");
        if (group.at("tagSize") == 256) {
          EXPECT_EQ(hmacSha256(key, msg) == tag, hmacSha256Valid(tag, key, msg));
          return hmacSha256Valid(tag, key, msg);
        }
        // Truncated tags: the validity check never takes them; the full code's
        // prefix must still match the valid ones.
        EXPECT_FALSE(hmacSha256Valid(tag, key, msg));
        const Bytes full = hmacSha256(key, msg);
        return Bytes(full.begin(), full.begin() + static_cast<long>(tag.size())) == tag;
      });
  EXPECT_EQ(count, 174);
}

}  // namespace
}  // namespace hx::crypto
