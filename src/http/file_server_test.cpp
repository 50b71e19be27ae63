/*
 * Runs the file-serving handler on real temporary files and checks status, headers and body, first
 * in process and then over a loopback connection. The in-process tests build a request, let the
 * handler fill a response, and drain its stream into a reply that the test compares with the known
 * file content. The fixture gives each test its own directory and a 1000-byte file with a fixed
 * modification time, so expected lengths, ranges and dates are constants. The connection tests add
 * a server thread whose listener, loop and join must be shut down in that order before the
 * directory goes.
 */
#include "http/file_server.hpp"

#include "core/secure_random.hpp"
#include "front/download.hpp"
#include "http/http1.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, a list ended by a null pointer; the test of the unreadable file copies
// it for its child process.
extern char** environ;

namespace orvi::http {
namespace {

namespace fs = std::filesystem;
namespace bhttp = beast::http;

constexpr std::size_t transport_buffer = 64 * 1024;  // what the HTTP/1.1 session offers per read
// Seconds since the epoch for file_date: 18690 days make 1614816000, and the remaining 18367
// seconds are 05:06:07. Both constants must change together.
constexpr std::int64_t file_time = 1614834367;
constexpr std::string_view file_date = "Thu, 04 Mar 2021 05:06:07 GMT";
// One second before and after the file's time, the smallest step an HTTP date can express, so
// comparisons are tested right at their limits.
constexpr std::string_view earlier_date = "Thu, 04 Mar 2021 05:06:06 GMT";
constexpr std::string_view later_date = "Thu, 04 Mar 2021 05:06:08 GMT";

// A request body that is already at its end: the first read yields an empty string.
class no_body final : public body_reader {
 public:
  asio::awaitable<result<std::string>> read(std::size_t) override { co_return std::string(); }
};

using header_list = std::vector<std::pair<std::string, std::string>>;

// A reply as the client would see it: the body drained from the stream, read by read as the
// transport does, unless the method is HEAD.
struct reply {
  unsigned status = 0;
  fields headers;
  std::string body;
  // Size of the largest single read, to be held against transport_buffer; stays 0 when nothing was
  // streamed.
  std::size_t largest_read = 0;
  std::shared_ptr<body_source> stream;  // kept for HEAD, which reads nothing

  // Gives a visible marker for a header that is not there, so a test can tell it from one that is
  // present but empty.
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : std::string(it->value());
  }
  // Keeps order and repeated names, so comparing two of these lists is stricter than comparing
  // header by header.
  std::vector<std::pair<std::string, std::string>> header_lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : headers) out.emplace_back(f.name_string(), f.value());
    return out;
  }
};

using sink = std::function<void(std::string_view)>;

// Reads until the source reports 0 bytes, passing each piece to out; the view is valid only during
// that call because the buffer is reused. A read error becomes an exception. largest is only ever
// raised, so the caller has to start it at 0.
asio::awaitable<std::size_t> drain(body_source& source, const sink& out, std::size_t& largest) {
  std::vector<char> buf(transport_buffer);
  std::size_t total = 0;
  for (int i = 0; i < 1 << 20; ++i) {  // bounded: 64 GiB at the most
    auto got = co_await source.read(buf);
    if (!got) throw std::runtime_error(got.error().message());
    if (*got == 0) break;
    largest = std::max(largest, *got);
    total += *got;
    out(std::string_view(buf.data(), *got));
  }
  co_return total;
}

// Runs one coroutine to its end on a loop of its own and returns its result. f is kept as a
// parameter until then because a coroutine made from a lambda reaches its captures through the
// lambda object. An exception in the coroutine is rethrown by get().
template <class T>
T run(std::function<asio::awaitable<T>()> f) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.run();
  return done.get();
}

// Runs h on one request; the body goes to out when given, else into the reply.
reply call(const handler& h, verb method, const header_list& headers = {}, const sink& out = {}) {
  return run<reply>([&]() -> asio::awaitable<reply> {
    no_body body;
    request req;
    req.method = method;
    req.method_text = bhttp::to_string(method);
    req.path = "/download/OrviChat.exe";
    // The request only points at the body, so both live in this coroutine's frame until the
    // handler is done.
    req.body = &body;
    for (const auto& [name, value] : headers) req.headers.insert(name, value);
    response res;
    co_await h(req, res);
    reply r;
    r.status = res.status;
    r.headers = res.headers;
    // Short replies such as errors arrive here as text; file content comes through the stream
    // below and is appended to it.
    r.body = res.body;
    // HEAD leaves the stream untouched but still hands it over in the reply, while a POST is
    // drained like a GET.
    if (res.stream && method != verb::head) {
      sink into = out;
      if (!into) into = [&r](std::string_view s) { r.body += s; };
      co_await drain(*res.stream, into, r.largest_read);
    }
    r.stream = res.stream;
    co_return r;
  });
}

// Makes test content in which misplaced bytes show. Byte 0 is 0 and byte 1 is 7; byte 256 is 1792
// + 1 = 1793, which is 1 after the mask. Without the i / 251 term the content would repeat every
// 256 bytes, and a block sent from the wrong offset could go unnoticed. Another seed shifts each
// byte, giving content that differs everywhere.
std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251 + seed) & 0xff);
  return s;
}

// Truncates an existing file in place, which also moves its modification time to now; a test that
// needs a fixed time must call set_mtime afterwards.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

void set_mtime(const fs::path& p, std::int64_t t) {
  // Access and modification time, both with zero nanoseconds, so the file's time is exactly a
  // whole second as in an HTTP date.
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The bytes of a file at first..last, for comparing with a range reply.
std::string slice(const std::string& s, std::size_t first, std::size_t last) {
  // Both ends are included, as in a Range header: 0 and 99 give 100 bytes.
  return s.substr(first, last - first + 1);
}

// Sets up the file and the handler that most tests share. The random directory name keeps test
// processes running at the same time out of each other's files.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvi-files-" + random_hex(6));
    fs::create_directories(dir_);
    file_ = dir_ / "OrviChat.exe";
    content_ = pattern(1000);
    write_file(file_, content_);
    // Has to come after the write, which would otherwise leave the current time on the file.
    set_mtime(file_, file_time);
    // The handler is given the directory, not an open file, so tests may change or replace the
    // file after this point and see the effect on the next request.
    download_ = secure(front::download(dir_.string()));
  }
  void TearDown() override {
    // Taking the error code keeps a failed removal from throwing out of the teardown.
    error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  reply get(const header_list& headers = {}) { return call(download_, verb::get, headers); }

  fs::path dir_;
  fs::path file_;
  std::string content_;
  handler download_;
};

// The first three headers are expected on successes and errors alike. Cache-Control tells them
// apart: no-store goes with the file, and an error reply has lost it.
void expect_security_headers(const reply& r, bool cache_control) {
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.header("Content-Security-Policy"), "<absent>");
  EXPECT_EQ(r.header("Cache-Control"), cache_control ? "no-store" : "<absent>");
}

TEST_F(FileServer, WholeFileWithItsHeaders) {
  reply r = get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, content_);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Last-Modified"), file_date);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
  EXPECT_EQ(r.header("ETag"), "<absent>");
  EXPECT_EQ(r.header("Content-Range"), "<absent>");
  expect_security_headers(r, true);
  EXPECT_LE(r.largest_read, transport_buffer);

  // HEAD: the same header, and a body the transport leaves unread.
  reply head = call(download_, verb::head);
  EXPECT_EQ(head.status, 200u);
  // Compares complete header lists, so HEAD must also announce the length of 1000 that a GET would
  // send.
  EXPECT_EQ(head.header_lines(), r.header_lines());
}

TEST_F(FileServer, EmptyFile) {
  write_file(file_, "");
  reply r = get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get({{"Range", "bytes=0-"}}).status, 416u);  // an empty file has no satisfiable range
}

TEST_F(FileServer, SingleRanges) {
  // Each row gives the range header and the inclusive span it must resolve to in a file of 1000
  // bytes. A suffix counts from the end, so -100 starts at 1000 - 100 = 900, and -5000 is cut to
  // start at 0. An end past the file is cut to 999. In the last row 2000-3000 and -0 select
  // nothing and fall away; the one range left is sent as a plain single range, not as multipart.
  struct {
    const char* name;
    std::string range;
    unsigned status;
    std::size_t first, last;  // of the bytes sent, for 206
  } cases[] = {
      {"first hundred", "bytes=0-99", 206, 0, 99},
      {"one byte", "bytes=0-0", 206, 0, 0},
      {"last byte", "bytes=999-999", 206, 999, 999},
      {"suffix", "bytes=-100", 206, 900, 999},
      {"suffix longer than the file", "bytes=-5000", 206, 0, 999},
      {"open end", "bytes=900-", 206, 900, 999},
      {"end beyond the file", "bytes=990-5000", 206, 990, 999},
      {"unit in another case", "Bytes=10-19", 206, 10, 19},
      {"white space around the set", "bytes= 10-19 ", 206, 10, 19},
      {"unsatisfiable ones dropped", "bytes=2000-3000, 5-9, -0", 206, 5, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = get({{"Range", c.range}});
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, slice(content_, c.first, c.last));
    EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
    // The length is that of the bytes sent, not of the file: 900 to 999 gives 100.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.last - c.first + 1));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Last-Modified"), file_date);
  }
}

// A Range header of count one-byte ranges, step bytes apart from 0.
std::string one_byte_ranges(int count, int step) {
  std::string out = "bytes=";
  // A count of 3 and a step of 10 give bytes=0-0,10-10,20-20.
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += std::to_string(i * step);
    out += '-';
    out += std::to_string(i * step);
  }
  return out;
}

TEST_F(FileServer, RangesIgnoredOrRefused) {
  // These 101 ranges ask for only 101 bytes of 1000, so the number of ranges alone must cause the
  // refusal, not their total size.
  std::string many = one_byte_ranges(101, 1);
  // Two outcomes are kept apart. A header that is malformed or asks for too much is ignored and
  // the whole file is sent with 200; one bad element spoils the whole set. A well-formed header
  // with no range inside the file gives 416. Too much means more than the file holds: 0-999 with
  // 0-0 is 1001 bytes, and 0- with -1000 is 2000, both above 1000.
  struct {
    const char* name;
    std::string range;
    unsigned status;
  } cases[] = {
      {"first after last", "bytes=9-5", 200},
      {"not a number", "bytes=abc", 200},
      {"dash alone", "bytes=-", 200},
      {"empty set", "bytes=", 200},
      {"commas only", "bytes=,,", 200},
      {"another unit", "items=0-5", 200},
      {"no equals sign", "bytes 0-5", 200},
      {"two dashes", "bytes=0-5-", 200},
      {"signed", "bytes=+1-5", 200},
      {"negative end", "bytes=1--5", 200},
      {"number too large", "bytes=99999999999999999999999-", 200},
      {"one valid and one invalid", "bytes=0-5,x", 200},
      {"more than a hundred ranges", many, 200},
      {"more bytes than the file", "bytes=0-999,0-0", 200},
      {"overlapping whole file", "bytes=0-,-1000", 200},
      {"start at the end", "bytes=1000-", 416},
      {"all beyond the end", "bytes=1000-2000, 5000-", 416},
      {"zero suffix", "bytes=-0", 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = get({{"Range", c.range}});
    ASSERT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, content_);
      EXPECT_EQ(r.header("Content-Range"), "<absent>");
      continue;
    }
    // The star stands for no range, while the size still tells the client what it could ask for.
    EXPECT_EQ(r.header("Content-Range"), "bytes */1000");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "416 Range Not Satisfiable\n");
    EXPECT_EQ(r.header("Last-Modified"), "<absent>");
    // Headers set before the file was looked at survive the error, apart from those that describe
    // the file's content or caching.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
    expect_security_headers(r, false);
  }
}

// One part of a multipart reply, with the values of its two headers and its bytes.
struct part {
  std::string type;
  std::string range;
  std::string data;
};

// Parses a multipart/byteranges body strictly: every part's length comes from its Content-Range,
// the boundary must follow each part at once, and nothing may follow the closing boundary.
std::vector<part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<part> parts;
  std::string_view rest = body;
  std::string delimiter = "--" + boundary;
  if (!rest.starts_with(delimiter + "\r\n")) throw std::runtime_error("no opening boundary");
  rest.remove_prefix(delimiter.size() + 2);
  for (int i = 0; i < 1000; ++i) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) throw std::runtime_error("no end of the part header");
    part p;
    // Keeps the line break of the last header line, so each line in head ends with one and the
    // search below finds it. The blank line itself is dropped with the 4 bytes removed next.
    std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      if (line.starts_with("Content-Type: "))
        p.type = line.substr(14);
      else if (line.starts_with("Content-Range: "))
        p.range = line.substr(15);
      else
        throw std::runtime_error("unexpected part header " + std::string(line));
    }
    unsigned long long first = 0, last = 0, size = 0;
    if (std::sscanf(p.range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3) {
      throw std::runtime_error("bad Content-Range " + p.range);
    }
    // Both ends count, so 20-29 is 10 bytes. Using this length instead of searching for the
    // boundary means file bytes that happen to look like one cannot mislead the parser.
    std::size_t n = last - first + 1;
    p.data = rest.substr(0, n);
    // A body cut short has fewer than n bytes left, and removing more than there are is undefined.
    // With the limit, rest becomes empty and the boundary check below throws.
    rest.remove_prefix(std::min(n, rest.size()));
    parts.push_back(std::move(p));
    if (!rest.starts_with("\r\n" + delimiter)) throw std::runtime_error("no boundary after a part");
    // The 2 stands for the line break before the delimiter.
    rest.remove_prefix(delimiter.size() + 2);
    // Exact equality is what rejects any bytes after the closing boundary.
    if (rest == "--\r\n") return parts;
    if (!rest.starts_with("\r\n")) throw std::runtime_error("junk after a boundary");
    rest.remove_prefix(2);
  }
  throw std::runtime_error("too many parts");
}

TEST_F(FileServer, SeveralRangesAsMultipart) {
  // One hundred is the largest number still answered with ranges; the 101 in the test of ignored
  // ranges is the first that is not.
  std::string hundred = one_byte_ranges(100, 10);
  struct {
    const char* name;
    std::string range;
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  } cases[] = {
      {"three kinds in the order asked", "bytes=20-29,0-9,-5", {{20, 29}, {0, 9}, {995, 999}}},
      {"overlapping within the file size", "bytes=0-99, 50-149", {{0, 99}, {50, 149}}},
      {"empty elements and white space", "bytes= 0-0 ,, 999-", {{0, 0}, {999, 999}}},
      {"a hundred ranges", hundred, {}},
  };
  // Fills the last row's expectation to match hundred: 0-0, 10-10 and so on to 990-990. The index
  // 3 ties this to the row's position in the table.
  for (std::size_t i = 0; i < 100; ++i) cases[3].expected.emplace_back(i * 10, i * 10);
  std::string last_boundary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = get({{"Range", c.range}});
    ASSERT_EQ(r.status, 206u);
    std::string type = r.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    // Each reply needs a fresh boundary. The first comparison is with an empty string and passes
    // because of the length check above.
    EXPECT_NE(boundary, last_boundary);
    last_boundary = boundary;
    // The announced length has to cover the delimiters and part headers as well as the file bytes.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The ranges are stated in the parts, so the reply itself carries none.
    EXPECT_EQ(r.header("Content-Range"), "<absent>");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
    std::vector<part> parts;
    ASSERT_NO_THROW(parts = parse_multipart(r.body, boundary));
    ASSERT_EQ(parts.size(), c.expected.size());
    // Parts must come in the order asked and unmerged: 0-99 and 50-149 stay two parts of 100 bytes
    // each although they overlap.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto [first, last] = c.expected[i];
      EXPECT_EQ(parts[i].type, "application/octet-stream");
      EXPECT_EQ(parts[i].range, "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000");
      EXPECT_EQ(parts[i].data, slice(content_, first, last));
    }
  }
}

TEST_F(FileServer, IfRange) {
  // If-Range holds only for exactly the file's date, in any of the three HTTP date forms; a later
  // date fails just as an earlier one does. The file has no entity tag, so a tag never matches.
  // When the condition fails the range is dropped and the whole file is sent with 200, not an
  // error.
  struct {
    const char* name;
    std::string if_range;
    unsigned status;
  } cases[] = {
      {"date of the file", std::string(file_date), 206},
      {"same date in the RFC 850 form", "Thursday, 04-Mar-21 05:06:07 GMT", 206},
      {"same date in the asctime form", "Thu Mar  4 05:06:07 2021", 206},
      {"earlier date", std::string(earlier_date), 200},
      {"later date", std::string(later_date), 200},
      {"entity tag", "\"abc\"", 200},
      {"weak entity tag", "W/\"abc\"", 200},
      {"not a date", "yesterday", 200},
      {"date with a time zone other than GMT", "Thu, 04 Mar 2021 05:06:07 UTC", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = get({{"Range", "bytes=0-99"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? slice(content_, 0, 99) : content_);
  }
}

TEST_F(FileServer, ConditionalRequests) {
  const std::string now(file_date), before(earlier_date), after(later_date);
  // The rows pin down the order of checks. If-Match comes first and hides If-Unmodified-Since;
  // then If-None-Match, which hides If-Modified-Since; the range is looked at last. A matching
  // If-None-Match gives 304 for GET and HEAD but 412 for POST. Dates that cannot be parsed, such
  // as 31 February, are ignored and do not fail the request.
  struct {
    const char* name;
    verb method;
    header_list headers;
    unsigned status;
  } cases[] = {
      {"modified since: same time", verb::get, {{"If-Modified-Since", now}}, 304},
      {"modified since: later", verb::get, {{"If-Modified-Since", after}}, 304},
      {"modified since: earlier", verb::get, {{"If-Modified-Since", before}}, 200},
      {"modified since: RFC 850 form", verb::get, {{"If-Modified-Since", "Thursday, 04-Mar-21 05:06:07 GMT"}}, 304},
      {"modified since: asctime form", verb::get, {{"If-Modified-Since", "Thu Mar  4 05:06:07 2021"}}, 304},
      {"modified since: not a date", verb::get, {{"If-Modified-Since", "Thu, 31 Feb 2021 05:06:07 GMT"}}, 200},
      {"modified since: HEAD", verb::head, {{"If-Modified-Since", now}}, 304},
      {"modified since: POST", verb::post, {{"If-Modified-Since", now}}, 200},
      {"modified since with a tag in If-None-Match",
       verb::get,
       {{"If-Modified-Since", now}, {"If-None-Match", "\"abc\""}},
       200},
      {"none match: star", verb::get, {{"If-None-Match", "*"}}, 304},
      {"none match: star on HEAD", verb::head, {{"If-None-Match", "*"}}, 304},
      {"none match: star on POST", verb::post, {{"If-None-Match", "*"}}, 412},
      {"none match: tag", verb::get, {{"If-None-Match", "\"abc\""}}, 200},
      {"none match: weak tags", verb::get, {{"If-None-Match", "W/\"a\", W/\"b\""}}, 200},
      {"unmodified since: earlier", verb::get, {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since: same time", verb::get, {{"If-Unmodified-Since", now}}, 200},
      {"unmodified since: not a date", verb::get, {{"If-Unmodified-Since", "soon"}}, 200},
      {"unmodified since before none match", verb::get, {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, 412},
      {"match: star", verb::get, {{"If-Match", "*"}}, 200},
      {"match: a tag never matches", verb::get, {{"If-Match", "\"abc\""}}, 412},
      {"match present: unmodified since not looked at",
       verb::get,
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200},
      {"conditions before the range", verb::get, {{"If-Modified-Since", now}, {"Range", "bytes=0-9"}}, 304},
      {"range after passed conditions", verb::get, {{"If-Unmodified-Since", now}, {"Range", "bytes=0-9"}}, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = call(download_, c.method, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(r.body, "");
      // Neither status sends content, so no stream may be attached even though the file exists.
      EXPECT_EQ(r.stream, nullptr);
      EXPECT_EQ(r.header("Last-Modified"), file_date);
      EXPECT_EQ(r.header("Content-Range"), "<absent>");
      EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
    }
    if (c.status == 304) {
      EXPECT_EQ(r.header("Content-Type"), "<absent>");
    }
    // HEAD has no body to compare, and for POST only the status is checked.
    if (c.status == 200 && c.method == verb::get) {
      EXPECT_EQ(r.body, content_);
    }
  }
}

TEST_F(FileServer, EpochTimeMeansNoLastModified) {
  // A modification time of 0 is treated as unknown: no Last-Modified is sent and date conditions
  // are skipped. If-Range then cannot hold, so its range is dropped, while a range without that
  // condition still works.
  set_mtime(file_, 0);
  struct {
    const char* name;
    header_list headers;
    unsigned status;
  } cases[] = {
      {"plain", {}, 200},
      {"modified since is not looked at", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"unmodified since is not looked at", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"if-range never holds", {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"range without if-range", {{"Range", "bytes=0-9"}}, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = get(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Last-Modified"), "<absent>");
  }
  set_mtime(file_, 1);  // one second after the epoch is a time like any other
  EXPECT_EQ(get().header("Last-Modified"), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST_F(FileServer, FilesThatCannotBeServed) {
  // Each row turns a good file into one that cannot be served. Whatever amounts to no regular file
  // at the path gives 404, even when a parent is not a directory; a failure of another kind gives
  // 500.
  struct {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    unsigned status;
    const char* body;
  } cases[] = {
      {"missing", [](const fs::path& d) { fs::remove(d / "OrviChat.exe"); }, 404, "404 page not found\n"},
      {"a directory",
       [](const fs::path& d) {
         fs::remove(d / "OrviChat.exe");
         fs::create_directory(d / "OrviChat.exe");
       },
       404, "404 page not found\n"},
      {"data directory is a file",
       [](const fs::path& d) {
         fs::remove_all(d);
         write_file(d, "x");
       },
       404, "404 page not found\n"},
      {"symbolic link loop",
       [](const fs::path& d) {
         fs::remove(d / "OrviChat.exe");
         // The link names itself, so following it never reaches a file and the open fails for a
         // reason other than absence or missing permission.
         fs::create_symlink("OrviChat.exe", d / "OrviChat.exe");
       },
       500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same state, since the one before may have left a directory, a link
    // or a plain file in place of dir_.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(file_, content_);
    c.make(dir_);
    // The range is there to show that the failure decides the reply and that no range header leaks
    // into it.
    reply r = get({{"Range", "bytes=0-9"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.stream, nullptr);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
    EXPECT_EQ(r.header("Last-Modified"), "<absent>");
    EXPECT_EQ(r.header("Accept-Ranges"), "<absent>");
    expect_security_headers(r, false);
    fs::remove_all(dir_);
  }
}

TEST_F(FileServer, ErrorRemovesHeadersMeantForTheFile) {
  // Calls serve_file directly and without secure around it, so the nosniff header checked at the
  // end must come from the error reply itself.
  handler h = [this](request& req, response& res) -> asio::awaitable<void> {
    res.headers.set("Cache-Control", "max-age=60");
    res.headers.set("Content-Encoding", "gzip");
    res.headers.set("ETag", "\"v1\"");
    res.headers.set("Last-Modified", std::string(file_date));
    res.headers.set("Content-Disposition", "inline");
    res.headers.set("X-Extra", "kept");
    co_await serve_file((dir_ / "absent").string(), req, res);
  };
  reply r = call(h, verb::get);
  EXPECT_EQ(r.status, 404u);
  for (const char* gone : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
    EXPECT_EQ(r.header(gone), "<absent>") << gone;
  }
  EXPECT_EQ(r.header("Content-Disposition"), "inline");
  EXPECT_EQ(r.header("X-Extra"), "kept");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(FileServer, ReplacedFileTakesEffectAtOnce) {
  reply first = get();
  ASSERT_EQ(first.body, content_);

  // A reply already under way keeps sending the file it opened.
  auto under_way = run<std::string>([&]() -> asio::awaitable<std::string> {
    no_body body;
    request req;
    req.method = verb::get;
    req.body = &body;
    response res;
    co_await serve_file(file_.string(), req, res);
    std::string replacement = pattern(3000, 99);
    write_file(dir_ / "next", replacement);
    // Renaming puts a new file under the old name, and the open one stays intact until it is
    // closed. Writing to file_ directly would truncate the very file being sent.
    fs::rename(dir_ / "next", file_);
    std::string got;
    std::size_t largest = 0;
    co_await drain(
        *res.stream, [&got](std::string_view s) { got += s; }, largest);
    co_return got;
  });
  EXPECT_EQ(under_way, content_);

  reply second = get();
  EXPECT_EQ(second.body, pattern(3000, 99));
  EXPECT_EQ(second.header("Content-Length"), "3000");
  // The replacement keeps the time at which it was written, so the date must no longer be the
  // fixture's.
  EXPECT_NE(second.header("Last-Modified"), file_date);
}

// Resident memory of the process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  // The first two numbers in statm are total and resident size, both counted in pages, hence the
  // multiplication below.
  statm >> total >> resident;
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

TEST_F(FileServer, LargeFileIsStreamedWithBoundedMemory) {
  constexpr std::size_t size = 64u << 20;
  {
    // Truncating and then extending leaves a hole that reads as zeros, so 64 MiB cost almost no
    // disk space or time. The short markers at the middle and the end show that the offsets are
    // right.
    int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, off_t(size - 4)), 4);
    ASSERT_EQ(::pwrite(fd, "mid", 3, off_t(size / 2)), 3);
    ::close(fd);
  }
  // Taken before the request as the baseline. peak starts from the same value, so the unsigned
  // difference checked later cannot wrap below zero.
  std::size_t before = resident_bytes(), peak = before, received = 0, reads = 0;
  std::string head, tail;
  reply r = call(download_, verb::get, {}, [&](std::string_view s) {
    if (head.size() < 16) head += s.substr(0, 16);
    if (s.size() >= 4) tail.assign(s.substr(s.size() - 4));  // no allocation per read: memory is measured
    received += s.size();
    // Samples once in 64 reads, which with full 64 KiB reads is every 4 MiB, or 16 samples for the
    // file.
    if (++reads % 64 == 0) peak = std::max(peak, resident_bytes());
  });
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
  EXPECT_EQ(received, size);
  EXPECT_EQ(tail, "tail");
  EXPECT_EQ(head.substr(0, 4), std::string(4, '\0'));
  EXPECT_LE(r.largest_read, transport_buffer);
  // 16 MiB leaves room for allocator noise yet is a quarter of the file, so holding all of it
  // would exceed the limit.
  EXPECT_LT(peak - before, std::size_t{16} << 20) << "the file was held in memory";

  // Asks for 5 bytes, 33554431 to 33554435: the marker starts at 33554432 and has a zero on either
  // side.
  reply mid = get({{"Range", "bytes=" + std::to_string(size / 2 - 1) + "-" + std::to_string(size / 2 + 3)}});
  EXPECT_EQ(mid.status, 206u);
  // The length is given because the literal begins with a zero byte, at which it would otherwise
  // end.
  EXPECT_EQ(mid.body, std::string("\0mid\0", 5));
}

TEST_F(FileServer, OffsetsBeyondFourGibibytes) {
  // 5368709127 bytes, past what 32 bits can hold: a size cut to 32 bits would become 1073741831,
  // and an offset of 4294967296 would become 0.
  constexpr std::uint64_t size = (5ull << 30) + 7;
  {
    int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, off_t(size)) != 0) {
      ::close(fd);
      GTEST_SKIP() << "the file system cannot hold a sparse file of 5 GiB";
    }
    ASSERT_EQ(::pwrite(fd, "end", 3, off_t(size - 3)), 3);
    ::close(fd);
  }
  // Only 5 bytes are sent from a file of 5 GiB. The suffix resolves to 5368709124 and comes first,
  // so the second part also makes the server go backwards in the file.
  reply r = get({{"Range", "bytes=-3,4294967296-4294967297"}});
  ASSERT_EQ(r.status, 206u);
  std::string type = r.header("Content-Type");
  auto parts = parse_multipart(r.body, type.substr(type.find('=') + 1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].range, "bytes 5368709124-5368709126/5368709127");
  EXPECT_EQ(parts[0].data, "end");
  EXPECT_EQ(parts[1].range, "bytes 4294967296-4294967297/5368709127");
  EXPECT_EQ(parts[1].data, std::string(2, '\0'));
  // HEAD checks the full length without transferring 5 GiB.
  reply head = call(download_, verb::head);
  EXPECT_EQ(head.header("Content-Length"), "5368709127");
}

// The reply to a file whose permission bits forbid reading.
void expect_forbidden(const fs::path& dir) {
  // Builds its own handler because it runs outside the fixture, on a directory that in the child
  // process was made by the parent.
  reply r = call(secure(front::download(dir.string())), verb::get);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "403 Forbidden\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=OrviChat.exe");
  expect_security_headers(r, false);
}

// Root reads any file whatever its permission bits. As root the check runs in a child process inside
// a user namespace of its own: there the file's owner is not mapped, so the bits apply after all.
TEST(FileServerAccess, FileThatMayNotBeRead) {
  // Set only for the child started below. It makes the same test take this short path, so the
  // child does not start another one.
  if (const char* given = std::getenv("ORVI_TEST_UNREADABLE_DIR")) {
    expect_forbidden(given);
    return;
  }
  fs::path dir = fs::temp_directory_path() / ("orvi-files-" + random_hex(6));
  fs::create_directories(dir);
  write_file(dir / "OrviChat.exe", "secret");
  ::chmod((dir / "OrviChat.exe").c_str(), 0);
  // Removes the directory on each way out of the test, including a failed assertion. The child
  // leaves through execve or _exit, which run no destructors, so it cannot delete the directory
  // while the parent still needs it.
  struct cleanup {
    fs::path dir;
    ~cleanup() {
      error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_dir{dir};
  if (::geteuid() != 0) {
    expect_forbidden(dir);
    return;
  }

  // env and args hold bare pointers into these strings, which therefore have to stay alive and
  // unchanged until execve. Preparing them before the fork also spares the child from allocating
  // memory between fork and execve.
  std::string setting = "ORVI_TEST_UNREADABLE_DIR=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(setting.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=FileServerAccess.FileThatMayNotBeRead";
  std::string brief = "--gtest_brief=1";
  char* args[] = {self.data(), filter.data(), brief.data(), nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 77 tells the parent to skip the test. execve returns only when it fails, and then
    // 78 makes the final expectation fail.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    ::execve(self.c_str(), args, env.data());
    ::_exit(78);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {  // up to 60 s
    // Returns 0 while the child is still running, its id once it has ended, and -1 on an error,
    // which also ends the loop.
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  // Has to be asked before the check for 0, or a system without user namespaces would count as a
  // failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces are not available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check in the user namespace failed";
}

// The download route as the public front serves it, over a real HTTP/1.1 connection.
class DownloadOverHttp : public FileServer {
 protected:
  void SetUp() override {
    // Comes first because the route below needs dir_ and the file in it.
    FileServer::SetUp();
    // Port 0 lets the system pick a free one, which is read back below for the clients.
    auto l = listen_loopback(ioc_, 0);
    ASSERT_TRUE(l.has_value());
    acceptor_.emplace(std::move(*l));
    port_ = acceptor_->local_endpoint().port();
    router r;
    r.add("GET /download/OrviChat.exe", front::download(dir_.string()));
    // Spawned before the thread starts: run() returns at once when the loop has no work. The
    // completion handler marks the end of the accept loop, for which TearDown waits.
    asio::co_spawn(ioc_, serve_http(*acceptor_, secure(as_handler(std::move(r)))),
                   [this](std::exception_ptr, error) { served_.set_value(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Also has to work after a SetUp that stopped early, hence the tests for a listener and a
  // running thread. The close is posted because the acceptor belongs to the loop's thread.
  void TearDown() override {
    // Closing the listener lets the accept loop end by itself rather than be torn down mid-wait.
    if (acceptor_) asio::post(ioc_, [this] { acceptor_->close(); });
    // Waits at most 10 seconds, so an accept loop that does not end cannot hang the test run.
    if (thread_.joinable()) served_.get_future().wait_for(std::chrono::seconds(10));
    // Makes run() return even if connections are still open; without it the join below could wait
    // forever.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    FileServer::TearDown();
  }

  // Sends one request and reads one reply on an open connection. extra holds complete header
  // lines, each with its own line break, since only the blank line that ends the header is added
  // after it.
  bhttp::response<bhttp::string_body> exchange(tcp::socket& s, std::string_view method, std::string_view extra = "") {
    std::string text =
        std::string(method) + " /download/OrviChat.exe HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
    asio::write(s, asio::buffer(text));
    bhttp::response_parser<bhttp::string_body> p;
    // A HEAD reply announces 1000 bytes but sends none; without this the parser would wait for
    // them.
    p.skip(method == "HEAD");
    // Beast limits response bodies to 8 MiB by default, less than the 16 MiB file of the last
    // test.
    p.body_limit(std::uint64_t{1} << 30);
    bhttp::read(s, buf_, p);
    return p.release();
  }

  asio::io_context ioc_;
  // Never run, since the client side uses blocking calls only; the sockets just need a context to
  // belong to.
  asio::io_context client_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> served_;
  // Kept between exchanges because a read may take in bytes beyond the current reply, and they
  // belong to the next one on the same connection.
  beast::flat_buffer buf_;
};

TEST_F(DownloadOverHttp, RepliesOnTheWire) {
  tcp::socket s(client_);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  // One connection for all: each reply must leave it usable for the next.
  auto whole = exchange(s, "GET");
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole.body(), content_);
  EXPECT_EQ(whole[field::content_length], "1000");
  // The size is known beforehand, so the body is framed by its length instead of in chunks.
  EXPECT_FALSE(whole.chunked());
  EXPECT_EQ(whole[field::last_modified], file_date);

  auto head = exchange(s, "HEAD");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[field::content_length], "1000");
  EXPECT_EQ(head.body(), "");

  auto part = exchange(s, "GET", "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), slice(content_, 0, 99));
  EXPECT_EQ(part[field::content_length], "100");
  EXPECT_EQ(part[field::content_range], "bytes 0-99/1000");

  auto not_modified = exchange(s, "GET", "If-Modified-Since: " + std::string(file_date) + "\r\n");
  EXPECT_EQ(not_modified.result_int(), 304);
  EXPECT_EQ(not_modified.body(), "");

  // The previous reply has been read completely, so the removal affects only the next request,
  // which goes to the same handler on the same connection.
  fs::remove(file_);
  auto missing = exchange(s, "GET");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_EQ(missing[field::content_disposition], "attachment; filename=OrviChat.exe");
  EXPECT_EQ(missing.count(field::cache_control), 0u);
}

TEST_F(DownloadOverHttp, LargeFileOnTheWire) {
  // 16 MiB are 256 full transport buffers, so the body has to cross the connection in many pieces;
  // neighbouring blocks of the pattern differ, which exposes a lost or repeated one.
  constexpr std::size_t size = 16u << 20;
  std::string big = pattern(size, 5);
  write_file(file_, big);
  tcp::socket s(client_);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  auto r = exchange(s, "GET");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[field::content_length], std::to_string(size));
  // Compared as a plain truth value, so a mismatch does not print two strings of 16 MiB.
  EXPECT_TRUE(r.body() == big);
}

}  // namespace
}  // namespace orvi::http
