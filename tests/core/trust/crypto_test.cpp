#include "core/trust/crypto.h"

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "tests/support/hex.h"

namespace hx::crypto {
namespace {

using test::fromHex;
using test::toHex;

const Bytes testKey(32, 0x42);
const Bytes testNonce(12, 0x07);

TEST(Crypto, Sha256OfNothingIsTheKnownDigest) {
  EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HmacValidityRefusesCodesOfAnotherLength) {
  const Bytes code = hmacSha256(bytesOf("key"), bytesOf("message"));
  EXPECT_TRUE(hmacSha256Valid(code, bytesOf("key"), bytesOf("message")));
  EXPECT_FALSE(hmacSha256Valid(ByteView(code).first(31), bytesOf("key"), bytesOf("message")));
  Bytes longer = code;
  longer.push_back(0);
  EXPECT_FALSE(hmacSha256Valid(longer, bytesOf("key"), bytesOf("message")));
  EXPECT_FALSE(hmacSha256Valid({}, bytesOf("key"), bytesOf("message")));
}

TEST(Crypto, HkdfOutputSizesAtTheLimits) {
  EXPECT_TRUE(hkdfSha256(testKey, {}, {}, 0).empty());
  EXPECT_EQ(hkdfSha256(testKey, {}, {}, hkdfSha256MaxSize).size(), hkdfSha256MaxSize);
  EXPECT_THROW(hkdfSha256(testKey, {}, {}, hkdfSha256MaxSize + 1), CryptoError);
}

TEST(Crypto, RandomBytes) {
  EXPECT_TRUE(randomBytes(0).empty());
  const Bytes a = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, randomBytes(32));
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << toHex(c.a);
}

TEST(Crypto, GcmRefusesOtherKeyAndNonceSizesBeforeAnyCipherWork) {
  const Bytes sealed = aesGcmSeal(testKey, testNonce, bytesOf("hello"));
  struct Case {
    const char* name;
    Bytes key, nonce;
  };
  const Case cases[] = {
      {"16-byte key", Bytes(16, 1), testNonce}, {"31-byte key", Bytes(31, 1), testNonce},
      {"33-byte key", Bytes(33, 1), testNonce}, {"empty nonce", testKey, {}},
      {"11-byte nonce", testKey, Bytes(11, 1)}, {"16-byte nonce", testKey, Bytes(16, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(aesGcmSeal(c.key, c.nonce, bytesOf("hello")), CryptoError);
    try {
      aesGcmOpen(c.key, c.nonce, sealed);
      ADD_FAILURE() << "opened";
    } catch (const AuthenticationFailure&) {
      ADD_FAILURE() << "size reached the cipher";
    } catch (const CryptoError&) {
    }
  }
}

TEST(Crypto, GcmInputShorterThanItsTagIsRefusedNotAuthenticated) {
  try {
    aesGcmOpen(testKey, testNonce, Bytes(15, 0));
    ADD_FAILURE() << "opened";
  } catch (const AuthenticationFailure&) {
    ADD_FAILURE() << "short input reached the cipher";
  } catch (const CryptoError&) {
  }
  EXPECT_THROW(aesGcmOpenCombined(testKey, Bytes(27, 0)), CryptoError);
}

TEST(Crypto, GcmCombinedFormRoundTripsAndDetectsEveryAlteration) {
  const Bytes plain(100, 0x5A);
  const Bytes box = aesGcmSealCombined(testKey, plain, bytesOf("account"));
  ASSERT_EQ(box.size(), gcmNonceSize + plain.size() + gcmTagSize);
  EXPECT_EQ(aesGcmOpenCombined(testKey, box, bytesOf("account")), plain);
  EXPECT_NE(aesGcmSealCombined(testKey, plain, bytesOf("account")), box) << "nonce reused";

  for (std::size_t at :
       {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{111}, box.size() - 1}) {
    Bytes altered = box;
    altered[at] ^= 0x01;
    EXPECT_THROW(aesGcmOpenCombined(testKey, altered, bytesOf("account")), AuthenticationFailure)
        << "byte " << at;
  }
  EXPECT_THROW(aesGcmOpenCombined(testKey, box, bytesOf("other")), AuthenticationFailure);
  EXPECT_THROW(aesGcmOpenCombined(Bytes(32, 0x43), box, bytesOf("account")), AuthenticationFailure);
}

TEST(Crypto, GcmEmptyPlaintextIsJustTheTag) {
  const Bytes sealed = aesGcmSeal(testKey, testNonce, {});
  EXPECT_EQ(sealed.size(), gcmTagSize);
  EXPECT_TRUE(aesGcmOpen(testKey, testNonce, sealed).empty());
}

TEST(Crypto, SignedMessagesVerifyOnlyUnderTheirKeyAndBytes) {
  const auto key = P256PrivateKey::generate();
  const auto other = P256PrivateKey::generate();
  const Bytes signature = key.sign(bytesOf("transcript"));
  EXPECT_TRUE(ecdsaVerify(key.publicKey(), bytesOf("transcript"), signature));
  EXPECT_FALSE(ecdsaVerify(key.publicKey(), bytesOf("transcripT"), signature));
  EXPECT_FALSE(ecdsaVerify(other.publicKey(), bytesOf("transcript"), signature));

  Bytes truncated(signature.begin(), signature.end() - 1);
  Bytes trailing = signature;
  trailing.push_back(0);
  for (const Bytes& bad : {truncated, trailing, Bytes{}, Bytes(64, 1)}) {
    EXPECT_FALSE(ecdsaVerify(key.publicKey(), bytesOf("transcript"), bad)) << toHex(bad);
  }
}

TEST(Crypto, PublicKeyParsingTakesOnlyUncompressedPointsOnTheCurve) {
  const Bytes good = P256PrivateKey::generate().publicKey();
  ASSERT_EQ(good.size(), 65u);
  ASSERT_TRUE(isP256PublicKey(good));

  Bytes offCurve = good;
  offCurve[64] ^= 0x01;
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (good[64] & 1));
  Bytes hybrid = good;
  hybrid[0] = static_cast<std::uint8_t>(0x06 | (good[64] & 1));
  Bytes zeros(65, 0);
  zeros[0] = 0x04;

  struct Case {
    const char* name;
    Bytes key;
  };
  const Case cases[] = {
      {"off the curve", offCurve},
      {"compressed", compressed},
      {"hybrid", hybrid},
      {"all-zero coordinates", zeros},
      {"empty", {}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"infinity", Bytes{0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(isP256PublicKey(c.key)) << c.name;
    EXPECT_THROW(P256PrivateKey::generate().sharedSecret(c.key), CryptoError) << c.name;
  }
}

TEST(Crypto, KeyAgreementMatchesOnBothSides) {
  const auto a = P256PrivateKey::generate();
  const auto b = P256PrivateKey::generate();
  const Bytes ab = a.sharedSecret(b.publicKey());
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(ab, b.sharedSecret(a.publicKey()));
  EXPECT_NE(ab, a.sharedSecret(P256PrivateKey::generate().publicKey()));
}

TEST(Crypto, PrivateKeysSurviveExportAndImport) {
  const auto key = P256PrivateKey::generate();
  const Bytes raw = key.rawRepresentation();
  ASSERT_EQ(raw.size(), 32u);
  const auto fromRaw = P256PrivateKey::fromRaw(raw);
  const auto fromPkcs8 = P256PrivateKey::fromPkcs8(key.pkcs8());
  EXPECT_EQ(fromRaw.publicKey(), key.publicKey());
  EXPECT_EQ(fromPkcs8.publicKey(), key.publicKey());
  EXPECT_EQ(fromPkcs8.rawRepresentation(), raw);
  EXPECT_TRUE(ecdsaVerify(key.publicKey(), bytesOf("m"), fromRaw.sign(bytesOf("m"))));
}

TEST(Crypto, RawPrivateKeysOutsideTheScalarRangeAreRefused) {
  const Bytes order = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes orderMinusOne = order;
  orderMinusOne.back() -= 1;
  EXPECT_NO_THROW(P256PrivateKey::fromRaw(orderMinusOne));
  EXPECT_EQ(P256PrivateKey::fromRaw(fromHex(std::string(62, '0') + "01")).publicKey(),
            fromHex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));

  for (const Bytes& bad : {Bytes(32, 0), order, Bytes(32, 0xFF), Bytes(31, 1), Bytes(33, 1)}) {
    EXPECT_THROW(P256PrivateKey::fromRaw(bad), CryptoError) << toHex(bad);
  }
  EXPECT_THROW(P256PrivateKey::fromPkcs8(Bytes{0x30, 0x00}), CryptoError);
}

}  // namespace
}  // namespace hx::crypto
