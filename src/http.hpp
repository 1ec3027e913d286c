#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

// Plain HTTP(S) GET requests, and POSTs of forms, through libcurl, blocking. Every request is
// bounded: a connect time-out, a stall time-out, an optional whole-request time-out and a ceiling
// on the body. Callers on the event loop run these through run_blocking (blocking.hpp) and pass its
// cancellation flag, which stops a transfer within a fraction of a second.
namespace sorvanel::http {

// A failed request: the method and address, then what went wrong ("HTTP status 404", "Could not
// connect to server", "response body larger than ... bytes", "cancelled", ...).
class HttpError : public Error {
 public:
  enum class Kind { Transport, Status, TooLarge, Cancelled, Sink };
  HttpError(Kind kind, const std::string& message, long status = 0)
      : Error(message), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  // The HTTP status for Kind::Status, else 0.
  long status() const { return status_; }

 private:
  Kind kind_;
  long status_;
};

struct Request {
  std::string url{};
  std::vector<std::string> headers{};  // extra request headers, "Name: value"
  std::chrono::seconds connect_timeout{15};
  // Stopped when fewer than 1 byte/s arrive for this long.
  std::chrono::seconds stall_timeout{60};
  // Whole request, 0 for none.
  std::chrono::seconds total_timeout{0};
  // Bodies longer than this fail with Kind::TooLarge (checked against Content-Length before
  // the body is read, and against the bytes as they arrive).
  std::uint64_t max_body = 64ull << 20;
  // A status of 400 or above fails with Kind::Status unless this is set.
  bool accept_error_status = false;
  // Set from another thread to stop the transfer (Kind::Cancelled).
  const std::atomic<bool>* cancel = nullptr;
  // Called as bytes arrive: (received so far, Content-Length when known).
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress{};
};

struct Response {
  long status = 0;
  std::string effective_url;  // after redirects
  // Headers of the final response, names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers of the responses before it (the redirects), in the same form, in the order received.
  std::vector<std::pair<std::string, std::string>> earlier_headers;
  std::optional<std::uint64_t> content_length;  // as declared by the final response
  std::string body;                             // empty when streamed to a sink

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// GET with the body collected in memory. Redirects are followed (at most 10). When the
// response declares its length, the body buffer is reserved once at that size.
Response get(const Request& request);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  // Not copied: it must stay until the request has ended.
  std::string_view data;
  // Set: the part is a file of this name.
  std::optional<std::string> file_name{};
  std::string content_type{};  // empty: none sent
};

// POST of `parts` as multipart/form-data, the answer's body collected in memory. Redirects are
// not followed (the body would not go with them). No "Expect: 100-continue": the form goes at
// once.
Response post_form(const Request& request, const std::vector<FormPart>& parts);

// GET with the body handed over piece by piece; the sink may throw to stop the transfer
// (its exception is rethrown). Response::body stays empty.
Response get_to(const Request& request, const std::function<void(std::string_view)>& sink);

// The libcurl version and TLS backend, for diagnostics.
std::string version();

}  // namespace sorvanel::http
