// The head of an HTTP response (status, reason phrase, header fields) and how it is read from the
// raw header lines that curl hands over one at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvi::net {

// Header fields in the order sent, names spelled as sent.
using header_list = std::vector<std::pair<std::string, std::string>>;

// The first value of the field called name (compared without regard to case), or nullptr.
const std::string* find_header(const header_list& headers, std::string_view name);

struct response_head {
  unsigned status = 0;
  // The reason phrase as received; HTTP/2 carries none, so there it is the standard phrase of the
  // status (empty for a status without one).
  std::string reason;
  header_list headers;
};

// Collects the final response head of one exchange from its header lines. Informational heads
// (1xx other than 101) are dropped; lines after the final head (trailers) are ignored.
class head_parser {
 public:
  // Takes one line, line ending included. Returns true when the line ended the final head.
  bool feed(std::string_view line);
  bool complete() const noexcept { return complete_; }
  // The head read so far; whole once complete() is true.
  response_head& head() noexcept { return head_; }

 private:
  void start(std::string_view status_line);

  response_head head_;
  bool complete_ = false;
};

}  // namespace orvi::net
