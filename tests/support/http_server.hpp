#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for tests: it plays model repositories, release APIs,
// download hosts, oEmbed endpoints and recognition servers (it keeps what was posted). Each
// connection gets one answer and is closed. It can also misbehave on purpose: a Content-Length that
// lies, a body cut off mid-way, a stall.
namespace sorvanel::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::string path;                            // target without the query
  std::string query;                           // after "?", may be empty
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peer;                            // the client's IPv4 address ("127.0.0.1")
  std::string body;                            // as its Content-Length says (at most 64 MiB)
};

// One part of a posted multipart/form-data body.
struct PostedPart {
  std::string data;
  std::string file_name;     // empty for a plain field
  std::string content_type;  // empty when none was sent
};

// The parts of a multipart/form-data request by name; empty when it is none.
std::map<std::string, PostedPart> form_parts(const HttpRequest& request);

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as Content-Length instead of the body's size (when set); `omit_length` sends none
  // and ends the body by closing the connection.
  std::optional<std::uint64_t> declared_length;
  bool omit_length = false;
  // Only this many body bytes are sent, then the connection is closed.
  std::optional<std::size_t> cut_after;
  // Waited before the headers / between body pieces of `chunk` bytes.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds chunk_delay{0};
  std::size_t chunk = 64 * 1024;

  static HttpReply text(std::string body, int status = 200);
  static HttpReply json(std::string body, int status = 200);
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer();  // listens on an ephemeral port at once
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers requests whose path (without query) is `path`; later registrations win.
  void on(const std::string& path, Handler handler);
  // Answers `path` with a fixed reply.
  void serve(const std::string& path, HttpReply reply);
  // Paths with no handler get 404.

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "") const;

  // Requests received so far, in order.
  std::vector<HttpRequest> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  void accept_loop();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace sorvanel::testing
