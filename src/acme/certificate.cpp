#include "acme/certificate.hpp"

#include "acme/error.hpp"
#include "acme/jws.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace orvi::acme {
namespace {

using names_ptr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// host as the one dNSName of a subjectAltName.
names_ptr dns_names(std::string_view host) {
  names_ptr names(GENERAL_NAMES_new(), GENERAL_NAMES_free);
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return names_ptr(nullptr, GENERAL_NAMES_free);
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return names_ptr(nullptr, GENERAL_NAMES_free);
  }
  return names;
}

bool set_common_name(X509_NAME* name, std::string_view cn) {
  return X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                    0) == 1;
}

error failed(std::string_view what) {
  ERR_clear_error();
  return error(errc::bad_certificate, std::string(what));
}

// id-pe-acmeIdentifier (RFC 8737 section 6.1) with the DER OCTET STRING of the digest, critical.
bool add_acme_identifier(X509* x, std::string_view digest) {
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), ASN1_OBJECT_free);
  std::string der = "\x04\x20";
  der += digest;
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size())) != 1)
    return false;
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()), X509_EXTENSION_free);
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

bool set_random_serial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

}  // namespace

result<std::string> make_csr(EVP_PKEY* key, std::string_view host) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  names_ptr names = dns_names(host);
  if (!req || !names || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      !set_common_name(X509_REQ_get_subject_name(req.get()), host) || X509_REQ_set_pubkey(req.get(), key) != 1)
    return failed("cannot make the certificate request");

  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> exts(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), san) == 0) {
    X509_EXTENSION_free(san);
    return failed("cannot make the certificate request");
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return failed("cannot sign the certificate request");

  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return failed("cannot encode the certificate request");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

result<std::shared_ptr<const tls::certified_key>> make_validation_certificate(std::string_view name,
                                                                              std::string_view key_authorization) {
  auto out = std::make_shared<tls::certified_key>();
  out->key = new_p256_key();
  out->leaf = tls::adopt(X509_new());
  X509* x = out->leaf.get();
  names_ptr names = dns_names(name);
  // A validation lasts seconds; the wide margins only cover clocks that disagree.
  std::time_t now = std::time(nullptr);
  if (!x || !names || X509_set_version(x, X509_VERSION_3) != 1 || !set_random_serial(x) ||
      !X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x), 7, 0, &now) ||
      !set_common_name(X509_get_subject_name(x), "ACME TLS-ALPN-01 validation") ||
      X509_set_issuer_name(x, X509_get_subject_name(x)) != 1 || X509_set_pubkey(x, out->key.get()) != 1 ||
      X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      !add_acme_identifier(x, sha256(key_authorization)) || X509_sign(x, out->key.get(), EVP_sha256()) <= 0)
    return failed("cannot make the validation certificate");
  out->not_before = wall_clock::from_time_t(now - 3600);
  out->not_after = wall_clock::from_time_t(now + 7 * 86400);
  return std::shared_ptr<const tls::certified_key>(std::move(out));
}

error check_usable(const tls::certified_key& c, std::string_view host, wall_clock::time_point now) {
  if (!c.leaf || !c.key) return error(errc::bad_certificate, "incomplete certificate");
  if (X509_check_host(c.leaf.get(), host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return error(errc::bad_certificate, "the certificate does not name " + std::string(host));
  }
  if (now < c.not_before) return error(errc::bad_certificate, "the certificate is not valid yet");
  if (now >= c.not_after) return error(errc::bad_certificate, "the certificate has expired");
  return {};
}

wall_clock::time_point renewal_time(const tls::certified_key& c) {
  using namespace std::chrono_literals;
  auto lifetime = c.not_after - c.not_before;
  auto before =
      std::max<wall_clock::duration>(lifetime / 3, 30 * 24h <= lifetime / 2 ? wall_clock::duration(30 * 24h) : 0s);
  return c.not_after - before;
}

}  // namespace orvi::acme
