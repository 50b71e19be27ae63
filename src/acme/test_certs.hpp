// Certificates for the tests: a leaf for a name, issued by a CA made on the spot.
#pragma once

#include "acme/certificate.hpp"
#include "acme/jws.hpp"
#include "tls/certified_key.hpp"

#include <openssl/x509v3.h>

#include <string>

namespace orvi::acme::testing {

// Adds the extension nid=value (openssl's configuration syntax), issuer as the context.
inline void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate; issuer null makes it self-issued.
inline tls::x509_ptr make_x509(EVP_PKEY* subject_key, const char* cn, X509* issuer, wall_clock::time_point not_before,
                               wall_clock::time_point not_after) {
  static long serial = 1;
  tls::x509_ptr x = tls::adopt(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), wall_clock::to_time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), wall_clock::to_time_t(not_after));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer ? issuer : x.get()));
  X509_set_pubkey(x.get(), subject_key);
  return x;
}

// A chain of a leaf for name (a dNSName), valid from not_before to not_after, and the CA that
// issued it; the CA is also stored in *root when given.
inline tls::certified_key make_chain(const std::string& name, wall_clock::time_point not_before,
                                     wall_clock::time_point not_after, tls::x509_ptr* root = nullptr) {
  using namespace std::chrono_literals;
  tls::pkey_ptr ca_key = new_p256_key();
  auto now = wall_clock::now();
  tls::x509_ptr ca = make_x509(ca_key.get(), "Orvi test CA", nullptr, now - 24h * 400, now + 24h * 400);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());

  tls::certified_key c;
  c.key = new_p256_key();
  c.leaf = make_x509(c.key.get(), name.c_str(), ca.get(), not_before, not_after);
  add_ext(c.leaf.get(), ca.get(), NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_sign(c.leaf.get(), ca_key.get(), EVP_sha256());
  c.chain.push_back(ca);
  c.not_before = wall_clock::from_time_t(wall_clock::to_time_t(not_before));
  c.not_after = wall_clock::from_time_t(wall_clock::to_time_t(not_after));
  if (root) *root = ca;
  return c;
}

// A chain valid from a day ago for the given days.
inline tls::certified_key make_chain(const std::string& name, int days = 90) {
  using namespace std::chrono_literals;
  auto now = wall_clock::now();
  return make_chain(name, now - 24h, now - 24h + 24h * days);
}

}  // namespace orvi::acme::testing
