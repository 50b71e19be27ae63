/*
 * Works out from a connection's first bytes whether a whole ClientHello has arrived, and takes the
 * server name and protocols from it. Record fragments are first joined into one handshake message,
 * whose leading fields are then stepped over to reach the extensions. Record headers and message
 * fields go through a reader that checks bounds and stays failed once a read has failed. No state
 * is kept between calls, so after need_more the caller passes the bytes again from the start, with
 * more added.
 */
#include "tls/client_hello.hpp"

#include <algorithm>
#include <cstdint>

namespace orvi::tls {
namespace {

using verdict = client_hello::verdict;

// A bounds-checked reader over a byte span; every read past the end fails the whole parse.
class reader {
 public:
  explicit reader(std::span<const unsigned char> b) : b_(b) {}
  bool ok() const noexcept { return ok_; }
  std::size_t left() const noexcept { return b_.size() - at_; }
  // Big-endian: the bytes 01 2c give 300. A failed read gives 0, which only ok() tells from a real
  // zero.
  std::uint32_t num(std::size_t n) {
    if (left() < n) return fail();
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }
  std::span<const unsigned char> bytes(std::size_t n) {
    if (left() < n) {
      fail();
      return {};
    }
    auto out = b_.subspan(at_, n);
    at_ += n;
    return out;
  }
  // A length-prefixed block: the length takes n bytes.
  reader block(std::size_t n) { return reader(bytes(num(n)), ok_); }

 private:
  reader(std::span<const unsigned char> b, bool ok) : b_(b), ok_(ok) {}
  // Jumping to the end makes left() 0, which stops the loops over lists.
  std::uint32_t fail() {
    ok_ = false;
    at_ = b_.size();
    return 0;
  }
  std::span<const unsigned char> b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

constexpr unsigned record_handshake = 22;
constexpr unsigned handshake_client_hello = 1;
constexpr unsigned ext_server_name = 0;
constexpr unsigned ext_alpn = 16;
constexpr std::size_t max_hello = 64 * 1024;
constexpr std::size_t max_record = 16384 + 2048;

// Reads the extensions of a ClientHello; false when they are malformed.
bool read_extensions(reader ext, client_hello& out) {
  // Taking the body as a block moves past it whole, so unknown types need no case of their own.
  while (ext.ok() && ext.left() > 0) {
    unsigned type = ext.num(2);
    reader body = ext.block(2);
    if (type == ext_server_name) {
      reader list = body.block(2);
      while (list.ok() && list.left() > 0) {
        unsigned name_type = list.num(1);
        auto name = list.bytes(list.num(2));
        if (list.ok() && name_type == 0 && out.server_name.empty()) out.server_name.assign(name.begin(), name.end());
      }
      if (!list.ok()) return false;
    } else if (type == ext_alpn) {
      reader list = body.block(2);
      while (list.ok() && list.left() > 0) {
        auto p = list.bytes(list.num(1));
        // Without the test, a name cut short would be added as an empty protocol.
        if (list.ok()) out.alpn.emplace_back(p.begin(), p.end());
      }
      if (!list.ok()) return false;
    }
  }
  return ext.ok();
}

}  // namespace

client_hello read_client_hello(std::span<const unsigned char> bytes) {
  client_hello out;
  if (bytes.empty()) return out;
  if (bytes[0] != record_handshake) {
    out.state = verdict::not_tls;
    return out;
  }
  // The handshake message may span several records: gather their fragments first.
  std::vector<unsigned char> message;
  // One type byte and a three-byte length come before the body: a length of 00 01 2c makes 4 + 300
  // = 304. The message must already hold four bytes.
  auto message_size = [&] {
    return 4 + ((std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3]);
  };
  reader records(bytes);
  while (records.left() >= 5) {
    std::size_t type = records.num(1);
    records.num(2);  // the record's version binds nothing
    std::size_t len = records.num(2);
    if (type != record_handshake || len == 0 || len > max_record) {
      out.state = verdict::malformed;
      return out;
    }
    // Asking for no more than is there keeps a partly received record from failing the reader.
    auto frag = records.bytes(std::min(len, records.left()));
    message.insert(message.end(), frag.begin(), frag.end());
    if (frag.size() < len) break;  // the record goes on beyond the bytes so far
    // Stops at the end of the hello, so records after it are not judged.
    if (message.size() >= 4 && message.size() >= message_size()) break;
  }
  if (message.size() < 4) return out;
  std::size_t need = message_size();
  // Checked before waiting for the body, so an excessive length is refused as soon as the header
  // is in.
  if (message[0] != handshake_client_hello || need > max_hello) {
    out.state = verdict::malformed;
    return out;
  }
  if (message.size() < need) return out;

  reader hello(std::span<const unsigned char>(message).subspan(4, need - 4));
  hello.num(2);     // legacy version
  hello.bytes(32);  // random
  hello.block(1);   // session id
  hello.block(2);   // cipher suites
  hello.block(1);   // compression methods
  bool ok = hello.ok();
  if (ok && hello.left() > 0) ok = read_extensions(hello.block(2), out);
  out.state = ok ? verdict::complete : verdict::malformed;
  // The extensions may have filled these in before the failure.
  if (!ok) {
    out.server_name.clear();
    out.alpn.clear();
  }
  return out;
}

}  // namespace orvi::tls
