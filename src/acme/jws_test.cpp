/*
 * Checks the signing helpers against published vectors, against a thumbprint computed elsewhere
 * and against OpenSSL itself. Fixed keys are built from raw numbers through from_params, so their
 * JWK text and thumbprints can be compared with known strings. ES256 signatures differ from run to
 * run, so they are judged by verify_es256 instead, which turns the 64 raw bytes back into DER for
 * OpenSSL. The last test takes a whole request body apart, decoding its members and verifying the
 * signature over them as they were sent.
 */
#include "acme/jws.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <boost/json.hpp>

namespace orvi::acme {
namespace {

// Built from a list rather than a string literal, because a conversion from a literal would stop
// at the first zero byte, as in {0x01, 0x00, 0x01}.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// A public key from OpenSSL parameters of the given type ("EC", "RSA").
tls::pkey_ptr from_params(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Stays null unless EVP_PKEY_fromdata succeeds. A failure gives a null key, which callers check
  // with ASSERT_TRUE before use.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return tls::adopt(key);
}

// n and e are unsigned big-endian bytes. The builder keeps only pointers to the BIGNUMs until
// OSSL_PARAM_BLD_to_param copies their values, so they must not be freed before that call.
tls::pkey_ptr rsa_public(const std::string& n, const std::string& e) {
  auto bn = [](const std::string& s) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
  };
  BIGNUM* bn_n = bn(n);
  BIGNUM* bn_e = bn(e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  auto key = from_params("RSA", params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

tls::pkey_ptr p256_public(const std::string& x, const std::string& y) {
  // An uncompressed point: the byte 0x04, then x and y. Both must be full 32-byte coordinates,
  // giving 65 bytes. The parameters below point into this string and into group, so both must
  // outlive the from_params call.
  std::string point = "\x04" + x + y;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  return from_params("EC", params);
}

// Verifies an ES256 signature (r || s) with OpenSSL's own verifier, which wants DER.
bool verify_es256(EVP_PKEY* key, std::string_view data, std::string_view rs) {
  // Both 32-byte reads below depend on this length; it also rejects a DER signature of another
  // size.
  if (rs.size() != 64) return false;
  auto* p = reinterpret_cast<const unsigned char*>(rs.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as negative
  // values, which would count as true.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<std::size_t>(len),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64url, EncodesAndDecodes) {
  struct {
    std::string bytes, text;
  } cases[] = {
      // RFC 4648 section 10, without the padding.
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the URL alphabet differs from the standard one.
      {bytes({0xfb, 0xff}), "-_8"},
      {bytes({0x00, 0x00, 0x00}), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

TEST(Base64url, RefusesWhatNoEncodingGives) {
  // "Zh" has valid characters and length, but its last four bits are 0001 where an encoder leaves
  // zeros; "f" encodes only as "Zg". A lone "Z" carries six bits, too few for a byte.
  for (const char* text : {"Zg==", "Z", "Zh", "a+bc", "a/bc", "Zm9v\n", "Zm 9v"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text).has_value());
  }
}

TEST(Jwk, ThumbprintOfTheRfc7638Example) {
  auto n = base64url_decode(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3o"
      "knjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu"
      "6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8aw"
      "apJzKnqDKgw");
  ASSERT_TRUE(n);
  auto key = rsa_public(*n, bytes({0x01, 0x00, 0x01}));
  ASSERT_TRUE(key);
  EXPECT_EQ(thumbprint(key.get()), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Jwk, P256KeyInCanonicalForm) {
  // The EC key of RFC 7517 appendix A.1; the thumbprint was computed independently (Python's
  // hashlib over the canonical member order of RFC 7638).
  const char* x = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4";
  const char* y = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM";
  auto key = p256_public(*base64url_decode(x), *base64url_decode(y));
  ASSERT_TRUE(key);
  EXPECT_EQ(jwk(key.get()), std::string(R"({"crv":"P-256","kty":"EC","x":")") + x + R"(","y":")" + y + R"("})");
  EXPECT_EQ(thumbprint(key.get()), "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s");
  EXPECT_EQ(key_authorization("tok", key.get()), "tok.cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s");
}

TEST(Jwk, CoordinatesKeepTheirLeadingZeros) {
  // One key in 256 has an x coordinate below 2^248; its JWK member must still hold 32 bytes.
  for (int i = 0; i < 4096; ++i) {
    auto key = new_p256_key();
    BIGNUM* x = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
    // BN_num_bytes does not count leading zero bytes, so a result under 32 marks a key whose
    // coordinate needs padding. The test ends at the first such key; missing one in 4096 tries has
    // a chance of about one in ten million.
    int n = BN_num_bytes(x);
    BN_free(x);
    if (n == 32) continue;
    auto j = boost::json::parse(*jwk(key.get())).as_object();
    EXPECT_EQ(base64url_decode(j["x"].as_string().c_str())->size(), 32u);
    return;
  }
  FAIL() << "no key with a short x coordinate in 4096";
}

TEST(Es256, SignatureVerifiesWithOpenSsl) {
  auto key = new_p256_key();
  auto sig = sign_es256(key.get(), "header.payload");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verify_es256(key.get(), "header.payload", *sig));
  // Only the case of the last letter differs, so the signature must depend on the exact bytes.
  EXPECT_FALSE(verify_es256(key.get(), "header.payloaD", *sig));
  EXPECT_FALSE(verify_es256(new_p256_key().get(), "header.payload", *sig));
}

TEST(Es256, OtherKeyTypesAreRefused) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_TRUE(rsa);
  auto key = tls::adopt(rsa);
  EXPECT_FALSE(sign_es256(key.get(), "x").has_value());
}

TEST(SignedRequest, HeaderNamesTheKeyOrTheAccountAndTheSignatureVerifies) {
  auto key = new_p256_key();
  struct {
    const char* name;
    std::string kid;
    std::string payload;
  } cases[] = {
      {"newAccount: the key itself", "", R"({"termsOfServiceAgreed":true})"},
      {"later requests: the account URL", "https://ca.test/acct/1", R"({"identifiers":[]})"},
      {"POST-as-GET: an empty payload", "https://ca.test/acct/1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = sign_request(key.get(), c.kid, "nonce-1", "https://ca.test/new-order", c.payload);
    ASSERT_TRUE(body) << body.error().message();
    auto jws = boost::json::parse(*body).as_object();
    ASSERT_EQ(jws.size(), 3u);
    std::string protected64(jws["protected"].as_string());
    std::string payload64(jws["payload"].as_string());
    EXPECT_EQ(base64url_decode(payload64), c.payload);
    auto header = boost::json::parse(*base64url_decode(protected64)).as_object();
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new-order");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      // Boost.JSON keeps members in insertion order and writes no white space, so this also checks
      // the canonical order of the embedded key.
      EXPECT_EQ(boost::json::serialize(header["jwk"]), *jwk(key.get()));
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header["kid"].as_string(), c.kid);
    }
    auto sig = base64url_decode(std::string(jws["signature"].as_string()));
    ASSERT_TRUE(sig);
    // The signature covers the two encoded texts exactly as they stand in the body, joined by a
    // dot. With an empty payload the signed text ends in that dot.
    EXPECT_TRUE(verify_es256(key.get(), protected64 + "." + payload64, *sig));
  }
}

}  // namespace
}  // namespace orvi::acme
