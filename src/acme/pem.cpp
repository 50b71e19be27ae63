/*
 * Turns private keys and certificate chains into PEM text and back through OpenSSL's in-memory
 * BIOs. On the way in, from_pem runs two readers over the same whole text, one for the key and one
 * for the certificates, and assemble checks that the parts belong together before it builds the
 * certified key. OpenSSL's error queue is state shared between these calls: read_chain judges by
 * it how its reading ended, so it starts from an empty queue.
 */
#include "acme/pem.hpp"

#include "acme/error.hpp"
#include "platform/calendar.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvi::acme {
namespace {

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

struct openssl_free {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The BIO reads from text's own buffer and makes no copy, so that buffer must outlive it.
bio_ptr memory_in(std::string_view text) {
  return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

bio_ptr memory_out() { return bio_ptr(BIO_new(BIO_s_mem()), BIO_free); }

std::string contents(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Refuses every password prompt, so that an encrypted key fails instead of waiting on a terminal.
int no_password(char*, int, int, void*) { return 0; }

// A null or unreadable time becomes the clock's epoch. The null test matters because
// ASN1_TIME_to_tm takes null to mean the current time.
std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(platform::utc_seconds(tm)));
}

}  // namespace

std::string private_key_pem(EVP_PKEY* key) {
  bio_ptr out = memory_out();
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return contents(out.get());
}

result<tls::pkey_ptr> read_private_key(std::string_view pem) {
  bio_ptr in = memory_in(pem);
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr) : nullptr;
  ERR_clear_error();
  if (!key) return error(errc::bad_certificate, "no readable private key");
  return tls::adopt(key);
}

result<std::vector<tls::x509_ptr>> read_chain(std::string_view pem) {
  ERR_clear_error();
  bio_ptr in = memory_in(pem);
  std::vector<tls::x509_ptr> chain;
  for (int i = 0; in && i < 64; ++i) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, openssl_free> name_owner(name);
    std::unique_ptr<char, openssl_free> header_owner(header);
    std::unique_ptr<unsigned char, openssl_free> data_owner(data);
    if (std::string_view(name) != PEM_STRING_X509) continue;
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, len);
    // d2i_X509 moves p past the bytes it decoded, so p short of data + len means extra bytes after
    // the certificate.
    if (!x || p != data + len) {
      X509_free(x);
      ERR_clear_error();
      return error(errc::bad_certificate, "damaged certificate in the chain");
    }
    chain.push_back(tls::adopt(x));
  }
  // Reading stops at the end of the text or at a block it cannot decode; only the first is normal.
  unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  // After two intact certificates the third read finds no BEGIN line and leaves
  // PEM_R_NO_START_LINE, which passes here.
  if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return error(errc::bad_certificate, "damaged PEM block");
  if (chain.empty()) return error(errc::bad_certificate, "no certificate");
  return chain;
}

result<tls::certified_key> assemble(tls::pkey_ptr key, std::vector<tls::x509_ptr> chain) {
  if (chain.empty()) return error(errc::bad_certificate, "no certificate");
  if (!key || EVP_PKEY_eq(X509_get0_pubkey(chain[0].get()), key.get()) != 1) {
    ERR_clear_error();
    return error(errc::bad_certificate, "the certificate is not for the private key");
  }
  // Each certificate must have issued and signed the one before it, and a leaf that is not
  // self-issued needs its issuer: a chain cut short or damaged would not verify for clients.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // X509_check_issued compares names and extensions but no signature, so X509_verify must
    // follow. For leaf, intermediate and root, the pairs are intermediate over leaf, then root
    // over intermediate; the last certificate gets no check of its own.
    if (X509_check_issued(chain[i + 1].get(), chain[i].get()) != X509_V_OK ||
        X509_verify(chain[i].get(), X509_get0_pubkey(chain[i + 1].get())) != 1) {
      ERR_clear_error();
      return error(errc::bad_certificate, "a certificate of the chain is not signed by the next");
    }
  }
  if (chain.size() == 1 && X509_check_issued(chain[0].get(), chain[0].get()) != X509_V_OK)
    return error(errc::bad_certificate, "the chain lacks the leaf's issuer");
  tls::certified_key c;
  c.leaf = chain[0];
  c.chain.assign(chain.begin() + 1, chain.end());
  c.key = std::move(key);
  c.not_before = to_time_point(X509_get0_notBefore(c.leaf.get()));
  c.not_after = to_time_point(X509_get0_notAfter(c.leaf.get()));
  return c;
}

// The leaf must come before its issuers, because read_chain keeps the text's order and assemble
// takes the first certificate as the leaf. A failed write at any point gives an empty string, not
// a partial entry.
std::string to_pem(const tls::certified_key& c) {
  bio_ptr out = memory_out();
  if (!out || PEM_write_bio_PrivateKey(out.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), c.leaf.get()) != 1)
    return {};
  for (const auto& x : c.chain)
    if (PEM_write_bio_X509(out.get(), x.get()) != 1) return {};
  return contents(out.get());
}

result<tls::certified_key> from_pem(std::string_view pem) {
  auto key = read_private_key(pem);
  if (!key) return key.error();
  auto chain = read_chain(pem);
  if (!chain) return chain.error();
  return assemble(std::move(*key), std::move(*chain));
}

}  // namespace orvi::acme
