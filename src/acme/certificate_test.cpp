#include "acme/certificate.hpp"

#include "acme/error.hpp"
#include "acme/jws.hpp"
#include "acme/pem.hpp"
#include "acme/test_certs.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace orvi::acme {
namespace {

using namespace std::chrono_literals;
using testing::make_chain;

// The dNSNames of a subjectAltName extension.
std::vector<std::string> dns_names(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
  }
  return out;
}

std::string pem_of(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TEST(ValidationCertificate, CarriesTheCriticalAcmeIdentifier) {
  std::string ka = "token-1.thumbprint";
  auto made = make_validation_certificate("orvi.example", ka);
  ASSERT_TRUE(made) << made.error().message();
  X509* x = (*made)->leaf.get();

  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), ASN1_OBJECT_free);
  int at = X509_get_ext_by_OBJ(x, oid.get(), -1);
  ASSERT_GE(at, 0) << "no acmeIdentifier extension";
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  EXPECT_EQ(der, std::string("\x04\x20", 2) + sha256(ka));
  EXPECT_EQ(X509_get_ext_by_OBJ(x, oid.get(), at), -1) << "the extension twice";

  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(san);
  EXPECT_EQ(dns_names(san), std::vector<std::string>{"orvi.example"});
  GENERAL_NAMES_free(san);

  EXPECT_EQ(X509_verify(x, (*made)->key.get()), 1) << "not self-signed with its key";
  EXPECT_TRUE(EVP_PKEY_is_a((*made)->key.get(), "EC"));
  EXPECT_FALSE(check_usable(**made, "orvi.example", wall_clock::now()));

  auto other = make_validation_certificate("orvi.example", "token-2.thumbprint");
  ASSERT_TRUE(other);
  EXPECT_NE(EVP_PKEY_eq((*other)->key.get(), (*made)->key.get()), 1) << "validation keys are reused";
}

TEST(Csr, NamesTheHostAndIsSignedByTheKey) {
  auto key = new_p256_key();
  auto der = make_csr(key.get(), "orvi.example");
  ASSERT_TRUE(der) << der.error().message();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())),
                                                          X509_REQ_free);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "orvi.example");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_TRUE(exts);
  auto* san = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(san);
  EXPECT_EQ(dns_names(san), std::vector<std::string>{"orvi.example"});
  GENERAL_NAMES_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

TEST(Certificate, Usable) {
  auto now = wall_clock::now();
  struct {
    const char* name;
    std::string cert_name;
    wall_clock::time_point not_before, not_after;
    bool usable;
  } cases[] = {
      {"current", "orvi.example", now - 1h, now + 24h, true},
      {"another name", "other.example", now - 1h, now + 24h, false},
      {"a name that only starts the same", "orvi.example.evil", now - 1h, now + 24h, false},
      {"expired", "orvi.example", now - 48h, now - 1h, false},
      {"not valid yet", "orvi.example", now + 1h, now + 48h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = make_chain(c.cert_name, c.not_before, c.not_after);
    error e = check_usable(cert, "orvi.example", now);
    EXPECT_EQ(!e, c.usable) << e.message();
    if (e) {
      EXPECT_EQ(e.code(), errc::bad_certificate);
    }
  }
}

TEST(Certificate, RenewalTime) {
  auto t0 = wall_clock::from_time_t(1797404400);
  auto day = 24h;
  struct {
    const char* name;
    std::chrono::hours lifetime;
    std::chrono::hours renew_before;
  } cases[] = {
      {"90 days: both rules agree on 30 days", 90 * day, 30 * day},
      {"a year: a third comes first", 365 * day, 365 * day / 3},
      {"60 days: 30 days come first", 60 * day, 30 * day},
      {"45 days: 30 days would be most of it, a third counts", 45 * day, 15 * day},
      {"6 days", 6 * day, 2 * day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::certified_key k;
    k.not_before = t0;
    k.not_after = t0 + c.lifetime;
    EXPECT_EQ(k.not_after - renewal_time(k), c.renew_before);
  }
}

TEST(Pem, RoundTripOfKeyAndChain) {
  tls::certified_key c = make_chain("orvi.example");
  std::string pem = to_pem(c);
  auto back = from_pem(pem);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(X509_cmp(back->leaf.get(), c.leaf.get()), 0);
  ASSERT_EQ(back->chain.size(), 1u);
  EXPECT_EQ(X509_cmp(back->chain[0].get(), c.chain[0].get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(back->key.get(), c.key.get()), 1);
  EXPECT_EQ(back->not_before, c.not_before);
  EXPECT_EQ(back->not_after, c.not_after);
}

TEST(Pem, DamagedFormsAreRefused) {
  tls::certified_key c = make_chain("orvi.example");
  tls::certified_key other = make_chain("orvi.example");
  std::string pem = to_pem(c);
  std::string key_pem = private_key_pem(c.key.get());
  std::string leaf_pem = pem_of(c.leaf.get());
  std::string ca_pem = pem_of(c.chain[0].get());
  std::string chain_pem = leaf_pem + ca_pem;
  ASSERT_EQ(pem, key_pem + chain_pem);
  // A byte of the leaf's signature: the certificate still parses, but no longer verifies.
  std::string flipped = pem;
  std::size_t in_signature = key_pem.size() + leaf_pem.size() - 40;
  flipped[in_signature] = flipped[in_signature] == 'A' ? 'B' : 'A';
  struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"empty", "", "no readable private key"},
      {"garbage", "not a certificate at all\n", "no readable private key"},
      {"cut in the middle of the leaf", pem.substr(0, key_pem.size() + 300), "damaged PEM block"},
      {"cut in the middle of the issuer", pem.substr(0, pem.size() - 200), "damaged PEM block"},
      {"a changed byte in the leaf", flipped, "not signed by the next"},
      {"the key without a certificate", key_pem, "no certificate"},
      {"certificates without the key", chain_pem, "no readable private key"},
      {"the key of another certificate", private_key_pem(other.key.get()) + chain_pem, "not for the private key"},
      {"the leaf without its issuer", key_pem + leaf_pem, "lacks the leaf's issuer"},
      {"issuer before leaf", key_pem + ca_pem + leaf_pem, "not for the private key"},
      {"an issuer that did not issue the leaf", key_pem + leaf_pem + pem_of(other.chain[0].get()),
       "not signed by the next"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto r = from_pem(c2.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errc::bad_certificate);
    EXPECT_NE(r.error().context().find(c2.why), std::string::npos) << r.error().message();
  }
}

TEST(Pem, EncryptedKeyIsRefusedWithoutAPrompt) {
  auto key = new_p256_key();
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, pass), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  EXPECT_FALSE(read_private_key(std::string_view(data, static_cast<std::size_t>(n))));
}

}  // namespace
}  // namespace orvi::acme
