/*
 * Produces the signed JSON bodies of ACME requests and the key values that go with them.
 * sign_request() encodes header and payload, has sign_es256() sign the two joined by a dot, and
 * wraps all three parts in JSON. jwk() serves both the header of a request without a kid and
 * thumbprint(), whose result key_authorization() appends to a token. Signing accepts P-256 keys
 * only, while jwk() can also describe RSA keys.
 */
#include "acme/jws.hpp"

#include "acme/error.hpp"
#include "json/writer.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

namespace orvi::acme {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of alphabet; the two must change together. A padding '=' is outside the alphabet and
// gives -1.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A big-number parameter of the key as big-endian bytes, left-padded to width (0: no padding).
std::optional<std::string> bn_param(EVP_PKEY* key, const char* name, int width) {
  // Starting from null makes OpenSSL allocate the number, which bn then owns and frees.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  bn_ptr bn(raw, BN_free);
  int n = width > 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // With a width, a short value gets leading zero bytes and one too large fails. A P-256
  // coordinate that happens to fit in 31 bytes must still come out as 32.
  if ((width > 0 ? BN_bn2binpad(bn.get(), p, n) : BN_bn2bin(bn.get(), p)) != n) return std::nullopt;
  return out;
}

bool is_p256(EVP_PKEY* key) {
  char group[64];
  size_t len = 0;
  // OpenSSL reports the P-256 curve under the name prime256v1, and len leaves out the terminating
  // null.
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  std::string out;
  // The exact length without padding: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, placed at the top of the 24 bits as in a full group. The single byte
  // 0x66 gives the indexes 25 and 32, hence "Zg", with no '=' after it.
  unsigned v = bytes[i] << 16;
  if (rest == 2) v |= bytes[i + 1] << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  return out;
}

std::string base64url(std::string_view bytes) {
  return base64url(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone character after the full groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "Zg" acc is 25 * 64 + 32 = 1632 with 12 bits; shifting out the spare 4 yields 0x66. Old
    // high bits may overflow out of acc harmlessly, since only the low 12 are ever needed.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns the 32 raw digest bytes, not hex.
std::string sha256(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

tls::pkey_ptr new_p256_key() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) throw std::bad_alloc();
  return tls::adopt(raw);
}

std::optional<std::string> jwk(EVP_PKEY* key) {
  std::string out;
  if (is_p256(key)) {
    auto x = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!x || !y) return std::nullopt;
    // The members go in alphabetical order here and in the RSA branch because thumbprint() hashes
    // this very text. Another order would be valid JSON but give a different thumbprint, and the
    // authority would not accept the key authorization.
    json::object_writer o(out);
    json::write_string(o.member("crv"), "P-256");
    json::write_string(o.member("kty"), "EC");
    json::write_string(o.member("x"), base64url(*x));
    json::write_string(o.member("y"), base64url(*y));
  } else if (EVP_PKEY_is_a(key, "RSA")) {
    auto e = bn_param(key, OSSL_PKEY_PARAM_RSA_E, 0);
    auto n = bn_param(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!e || !n) return std::nullopt;
    json::object_writer o(out);
    json::write_string(o.member("e"), base64url(*e));
    json::write_string(o.member("kty"), "RSA");
    json::write_string(o.member("n"), base64url(*n));
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> thumbprint(EVP_PKEY* key) {
  auto j = jwk(key);
  if (!j) return std::nullopt;
  // The raw digest is encoded, so a thumbprint has 43 characters.
  return base64url(sha256(*j));
}

std::string key_authorization(std::string_view token, EVP_PKEY* account_key) {
  std::string out(token);
  out += '.';
  out += thumbprint(account_key).value_or("");
  return out;
}

result<std::string> sign_es256(EVP_PKEY* key, std::string_view data) {
  if (!is_p256(key)) return error(errc::bad_certificate, "the account key is not a P-256 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first EVP_DigestSign call has no output buffer and only asks for the largest size a
  // signature can take.
  std::size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return error(errc::bad_certificate, "ES256 signing failed");
  std::string der(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // This call sets len to the size really written, which can be below der.size(); the parser below
  // therefore gets len.
  if (EVP_DigestSign(ctx.get(), out, &len, in, data.size()) != 1)
    return error(errc::bad_certificate, "ES256 signing failed");

  // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy.
  const unsigned char* p = out;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return error(errc::bad_certificate, "ES256 signing failed");
  // OpenSSL signs in DER, but JWS wants r and s as two big-endian numbers of 32 bytes each, back
  // to back. Padding keeps s at offset 32 even when r is short.
  std::string rs(64, '\0');
  auto* rs_bytes = reinterpret_cast<unsigned char*>(rs.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs_bytes, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs_bytes + 32, 32) != 32)
    return error(errc::bad_certificate, "ES256 signing failed");
  return rs;
}

result<std::string> sign_request(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                                 std::string_view payload) {
  std::string header;
  {
    json::object_writer o(header);
    json::write_string(o.member("alg"), "ES256");
    // The header names the key in exactly one way: the full public key when there is no account
    // URL yet, the URL otherwise.
    if (kid.empty()) {
      auto j = jwk(key);
      if (!j) return error(errc::bad_certificate, "the account key has no JWK form");
      // The JWK is already JSON, so it is appended as it is; write_string would turn it into a
      // quoted string.
      o.member("jwk") += *j;
    } else {
      json::write_string(o.member("kid"), kid);
    }
    json::write_string(o.member("nonce"), nonce);
    json::write_string(o.member("url"), url);
  }
  std::string protected64 = base64url(header);
  std::string payload64 = base64url(payload);
  // The signature covers the encoded text, so the body must carry these same two strings. An empty
  // payload encodes to nothing and the signed text then ends in the dot.
  auto sig = sign_es256(key, protected64 + "." + payload64);
  if (!sig) return sig.error();

  std::string body;
  {
    json::object_writer o(body);
    json::write_string(o.member("protected"), protected64);
    json::write_string(o.member("payload"), payload64);
    json::write_string(o.member("signature"), base64url(*sig));
  }
  return body;
}

}  // namespace orvi::acme
