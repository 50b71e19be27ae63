// What the server learns from a client's first flight before TLS starts: whether it is TLS at all,
// the server name asked for and the application protocols offered. The bytes are only looked at,
// never consumed, so the TLS library reads the same hello afterwards.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace orvi::tls {

struct client_hello {
  enum class verdict {
    complete,   // a whole ClientHello was found and read
    need_more,  // the bytes so far are the start of one
    not_tls,    // the first byte is no TLS handshake record (a plain HTTP request, for example)
    malformed,  // a TLS handshake record that holds no readable ClientHello
  } state = verdict::need_more;
  std::string server_name;        // the host_name of the server_name extension, empty without one
  std::vector<std::string> alpn;  // in the client's order
};

// Reads the hello from the start of a connection's bytes (one or more handshake records).
client_hello read_client_hello(std::span<const unsigned char> bytes);

}  // namespace orvi::tls
