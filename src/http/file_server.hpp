// Serving one file from disk as HTTP describes for a representation without a validator tag:
// Last-Modified, byte ranges (one, several as multipart/byteranges, unsatisfiable) and conditional
// requests. The file is opened for each request and sent without being read whole into memory.
#pragma once

#include "http/message.hpp"

#include <string>

namespace orvi::http {

// Answers req from the file at path. Headers already in res (Content-Type, Content-Disposition) are
// kept; a missing file gives the plain 404, one that may not be read 403, any other failure 500,
// after Cache-Control, Content-Encoding, ETag and Last-Modified have been removed.
asio::awaitable<void> serve_file(const std::string& path, request& req, response& res);

}  // namespace orvi::http
