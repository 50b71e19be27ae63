// A certificate chain with its private key, as a TLS handshake presents it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <vector>

namespace orvi::tls {

using x509_ptr = std::shared_ptr<X509>;
using pkey_ptr = std::shared_ptr<EVP_PKEY>;

inline x509_ptr adopt(X509* x) { return x509_ptr(x, X509_free); }
inline pkey_ptr adopt(EVP_PKEY* k) { return pkey_ptr(k, EVP_PKEY_free); }

struct certified_key {
  x509_ptr leaf;
  std::vector<x509_ptr> chain;  // the issuers after the leaf, nearest first; without the root
  pkey_ptr key;
  std::chrono::system_clock::time_point not_before, not_after;  // the leaf's validity
};

}  // namespace orvi::tls
