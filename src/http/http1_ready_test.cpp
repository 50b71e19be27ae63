#include "http/http1_ready.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

namespace orvi::http {
namespace {

// A loopback connection whose server end does not block, and a provider with a head for GET /p alone.
class AnswerReady : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.non_blocking(true);
    response res;
    res.status = 304;
    res.headers.set(field::etag, "\"1\"");
    head_ = std::make_shared<const prebuilt_head>(prebuild_head(res));
    limits_.prebuilt = [this](const plain_request& req) { return req.target == "/p" ? head_ : nullptr; };
  }

  // Writes bytes from the client and waits until the server end has them to read.
  void send(std::string_view bytes) {
    asio::write(client_, asio::buffer(bytes));
    pollfd p{server_.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }

  // The next want bytes the client has been sent (fewer if they stop coming).
  std::string read_client(std::size_t want) {
    std::string got;
    char chunk[4096];
    for (int reads = 0; reads < 100000 && got.size() < want; ++reads) {
      pollfd p{client_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      error_code ec;
      got.append(chunk, client_.read_some(asio::buffer(chunk, std::min(sizeof chunk, want - got.size())), ec));
      if (ec) break;
    }
    return got;
  }
  bool client_has_data() {
    pollfd p{client_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 100) == 1;
  }
  std::size_t reply_size() const { return head_->text.size() + 29; }  // an IMF-fixdate has 29 characters

  // A reply with its Date value left out.
  std::string mask_date(std::string_view text) const {
    std::size_t date_end = head_->date_at + (reply_size() - head_->text.size());
    if (text.size() < date_end) return std::string(text);
    return std::string(text.substr(0, head_->date_at)).append(text.substr(date_end));
  }
  std::string expected_head() const { return head_->text; }

  asio::io_context ioc_;
  tcp::socket client_{ioc_};
  tcp::socket server_{ioc_};
  server_limits limits_;
  std::shared_ptr<const prebuilt_head> head_;
};

const std::string poll_p = "GET /p HTTP/1.1\r\nHost: a\r\n\r\n";

// Only a request that is all the read found, and that has a head, is answered here; whatever else was
// read goes back whole, for the session to serve in order.
TEST_F(AnswerReady, AnswersOnlyALoneRequestWithAHead) {
  struct row {
    const char* name;
    std::string bytes;
    ready_outcome::kind what;
  };
  const row rows[] = {
      {"a lone request with a head", poll_p, ready_outcome::answered},
      {"a request without one", "GET /q HTTP/1.1\r\nHost: a\r\n\r\n", ready_outcome::taken_over},
      {"half a request", poll_p.substr(0, 10), ready_outcome::taken_over},
      {"two pipelined", poll_p + poll_p, ready_outcome::taken_over},
      {"a request and the start of the next", poll_p + "GET", ready_outcome::taken_over},
      {"a request that is not plain", "GET /p HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       ready_outcome::taken_over},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    send(c.bytes);
    ready_outcome got = answer_ready(server_, limits_);
    EXPECT_EQ(got.what, c.what);
    EXPECT_TRUE(got.unsent.empty());
    if (c.what == ready_outcome::answered) {
      EXPECT_TRUE(got.received.empty());
      EXPECT_EQ(mask_date(read_client(reply_size())), expected_head());
    } else {
      EXPECT_EQ(got.received, c.bytes);
      EXPECT_FALSE(client_has_data());
    }
  }
  EXPECT_EQ(answer_ready(server_, limits_).what, ready_outcome::nothing);
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(answer_ready(server_, limits_).what, ready_outcome::gone);
}

// A reply the socket will not take at once is handed back whole, none of it lost or sent twice.
TEST_F(AnswerReady, HandsBackTheReplyASocketWillNotTake) {
  server_.set_option(asio::socket_base::send_buffer_size(4096));
  client_.set_option(asio::socket_base::receive_buffer_size(4096));
  std::string filler(4096, 'x');
  std::size_t filled = 0;
  error_code ec;
  for (int writes = 0; writes < 100000 && !ec; ++writes) filled += server_.write_some(asio::buffer(filler), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  send(poll_p);
  ready_outcome got = answer_ready(server_, limits_);
  ASSERT_EQ(got.what, ready_outcome::taken_over);
  EXPECT_TRUE(got.received.empty());
  EXPECT_FALSE(got.unsent.empty());
  std::string all = read_client(filled + reply_size() - got.unsent.size());
  ASSERT_GE(all.size(), filled);
  EXPECT_EQ(all.substr(0, filled), std::string(filled, 'x'));
  // What went out at once and what was handed back make the reply together.
  EXPECT_EQ(mask_date(all.substr(filled) + got.unsent), expected_head());
}

}  // namespace
}  // namespace orvi::http
