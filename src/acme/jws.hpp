// The signing side of the protocol: base64url, the account key as a JWK with its RFC 7638
// thumbprint, ES256 signatures, and requests in the flattened JSON serialization of JWS (RFC 7515).
#pragma once

#include "core/error.hpp"
#include "tls/certified_key.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvi::acme {

// Base64 with the URL alphabet and without padding (RFC 4648 section 5).
std::string base64url(std::span<const unsigned char> bytes);
std::string base64url(std::string_view bytes);
// The bytes of a base64url text; nullopt for a character outside the alphabet, padding or a
// length that no encoding has.
std::optional<std::string> base64url_decode(std::string_view text);

// SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// A new ECDSA key on the curve P-256. Throws std::bad_alloc when OpenSSL cannot make one.
tls::pkey_ptr new_p256_key();

// The public key as a JWK with exactly the required members in lexicographic order and no white
// space (RFC 7638 section 3), which is also the form sent in requests: {"crv","kty","x","y"} for
// P-256, {"e","kty","n"} for RSA. nullopt for other key types.
std::optional<std::string> jwk(EVP_PKEY* key);

// base64url(SHA-256(jwk)): the thumbprint that key authorizations end with.
std::optional<std::string> thumbprint(EVP_PKEY* key);

// token "." thumbprint (RFC 8555 section 8.1).
std::string key_authorization(std::string_view token, EVP_PKEY* account_key);

// The ES256 signature of data: r and s as 32 big-endian bytes each (RFC 7518 section 3.4), not
// OpenSSL's DER form.
result<std::string> sign_es256(EVP_PKEY* key, std::string_view data);

// A signed request body (RFC 8555 section 6.2). The protected header names the key by its JWK when
// kid is empty (newAccount), by the account URL otherwise. An empty payload is a POST-as-GET.
result<std::string> sign_request(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                                 std::string_view payload);

}  // namespace orvi::acme
