// Private keys and certificate chains in their PEM text form, as the authority sends chains and as
// the cache keeps them.
#pragma once

#include "core/error.hpp"
#include "tls/certified_key.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvi::acme {

// The key in PKCS #8 PEM, unencrypted.
std::string private_key_pem(EVP_PKEY* key);

// The first private key of a PEM text. An encrypted key fails: no password is ever asked for.
result<tls::pkey_ptr> read_private_key(std::string_view pem);

// Every certificate of a PEM text, in order; other blocks are skipped. Fails when a certificate
// block is damaged or there is none.
result<std::vector<tls::x509_ptr>> read_chain(std::string_view pem);

// A chain and its key as a certified key, the validity taken from the leaf (chain[0]). Fails when
// the chain is empty or the leaf's public key is not the key's.
result<tls::certified_key> assemble(tls::pkey_ptr key, std::vector<tls::x509_ptr> chain);

// The key, then the leaf and its issuers: the form of a cache entry.
std::string to_pem(const tls::certified_key& c);

// The inverse of to_pem.
result<tls::certified_key> from_pem(std::string_view pem);

}  // namespace orvi::acme
