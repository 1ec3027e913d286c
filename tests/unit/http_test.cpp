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

// A form goes as multipart/form-data at once (no "Expect: 100-continue"), its file part with
// its name and type, a redirect is not followed, and failures name the POST.
TEST(Http, PostFormSendsItsPartsAndNamesThePost) {
  HttpServer server;
  server.serve("/inference", HttpReply::json("{\"ok\":1}"));
  HttpReply moved;
  moved.status = 302;
  moved.headers = {{"Location", server.url("/inference")}};
  server.serve("/moved", moved);

  const std::string audio(300'000, '\x01');  // larger than a part that curl would ask about
  const std::vector<http::FormPart> parts = {{"file", audio, "audio.wav", "audio/wav"},
                                             {"language", "de"}};
  const http::Response r = http::post_form(
      {.url = server.url("/inference"), .headers = {"Authorization: Bearer k"}}, parts);
  EXPECT_EQ(r.body, "{\"ok\":1}");
  const testing::HttpRequest posted = server.requests().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.headers.count("expect"), 0u);
  EXPECT_EQ(posted.headers.at("authorization"), "Bearer k");
  const auto form = testing::form_parts(posted);
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form.at("file").data, audio);
  EXPECT_EQ(form.at("file").file_name, "audio.wav");
  EXPECT_EQ(form.at("file").content_type, "audio/wav");
  EXPECT_EQ(form.at("language").data, "de");
  EXPECT_EQ(form.at("language").file_name, "");

  EXPECT_EQ(
      http::post_form({.url = server.url("/moved"), .accept_error_status = true}, parts).status,
      302);
  EXPECT_EQ(server.count("/inference"), 1u);
  try {
    http::post_form({.url = server.url("/missing")}, parts);
    ADD_FAILURE() << "a 404 was accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(std::string(e.what()), "POST " + server.url("/missing") + ": HTTP status 404");
  }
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
