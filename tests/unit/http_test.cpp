#include "http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/http_server.hpp"

namespace sorvanel {
namespace {

using testing::HttpReply;
using testing::HttpServer;

http::HttpError::Kind kind_of(const http::Request& request) {
  try {
    http::get(request);
  } catch (const http::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find(request.url), std::string::npos) << e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error for " << request.url;
  return http::HttpError::Kind::Transport;
}

TEST(Http, BodyHeadersAndRedirects) {
  HttpServer server;
  HttpReply reply = HttpReply::text("hello\nworld");
  reply.headers.emplace_back("Link", "<next>; rel=\"next\"");
  server.serve("/file", reply);
  HttpReply moved;
  moved.status = 302;
  moved.headers = {{"Location", server.url("/file")}, {"X-Linked-Etag", "\"abc\""}};
  server.serve("/old", moved);

  const http::Response r = http::get({.url = server.url("/old")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello\nworld");
  EXPECT_EQ(r.content_length, 11u);
  EXPECT_EQ(r.header("LINK"), "<next>; rel=\"next\"");
  EXPECT_EQ(r.effective_url, server.url("/file"));
  // The redirect's own headers are kept apart from those of the answer.
  EXPECT_FALSE(r.header("X-Linked-Etag"));
  EXPECT_NE(std::find(r.earlier_headers.begin(), r.earlier_headers.end(),
                      std::pair<std::string, std::string>{"x-linked-etag", "\"abc\""}),
            r.earlier_headers.end());

  std::string streamed;
  const http::Response s =
      http::get_to({.url = server.url("/file")}, [&](std::string_view p) { streamed += p; });
  EXPECT_EQ(streamed, "hello\nworld");
  EXPECT_TRUE(s.body.empty());
}

TEST(Http, FailuresHaveTheirKinds) {
  HttpServer server;
  HttpReply big = HttpReply::text(std::string(2000, 'x'));
  server.serve("/big", big);
  big.omit_length = true;  // only the bytes themselves show the size
  server.serve("/big-unannounced", big);
  HttpReply cut = HttpReply::text(std::string(5000, 'y'));
  cut.cut_after = 100;
  server.serve("/cut", cut);
  server.serve("/empty-404", HttpReply::text("", 404));

  using K = http::HttpError::Kind;
  EXPECT_EQ(kind_of({.url = server.url("/missing")}), K::Status);
  EXPECT_EQ(kind_of({.url = server.url("/empty-404")}), K::Status);
  EXPECT_EQ(kind_of({.url = server.url("/big"), .max_body = 1000}), K::TooLarge);
  EXPECT_EQ(kind_of({.url = server.url("/big-unannounced"), .max_body = 1000}), K::TooLarge);
  EXPECT_EQ(kind_of({.url = server.url("/cut")}), K::Transport);
  EXPECT_EQ(kind_of({.url = "http://127.0.0.1:1/refused"}), K::Transport);
  EXPECT_EQ(kind_of({.url = "file:///etc/passwd"}), K::Transport);

  const auto r = http::get({.url = server.url("/missing"), .accept_error_status = true});
  EXPECT_EQ(r.status, 404);

  try {
    http::get_to({.url = server.url("/big")}, [](std::string_view) { throw Error("disk full"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(Http, StallAndCancelEndTheTransfer) {
  HttpServer server;
  HttpReply slow = HttpReply::text(std::string(100, 'z'));
  slow.chunk = 1;
  slow.chunk_delay = std::chrono::milliseconds(500);
  server.serve("/slow", slow);

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  EXPECT_EQ(kind_of({.url = server.url("/slow"), .cancel = &cancel}),
            http::HttpError::Kind::Cancelled);
  canceller.join();

  HttpReply stalled = HttpReply::text("late");
  stalled.delay = std::chrono::milliseconds(3000);
  server.serve("/stalled", stalled);
  EXPECT_EQ(kind_of({.url = server.url("/stalled"), .stall_timeout = std::chrono::seconds(1)}),
            http::HttpError::Kind::Transport);
}

}  // namespace
}  // namespace sorvanel
