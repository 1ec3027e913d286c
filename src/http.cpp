#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace sorvanel::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_http_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* request = nullptr;
  const char* method = "GET";
  const std::function<void(std::string_view)>* sink = nullptr;
  CURL* curl = nullptr;
  Response response;
  std::uint64_t received = 0;
  bool checked_head = false;
  // Set by a callback that stopped the transfer; takes precedence over curl's own code.
  std::exception_ptr failure;
};

[[noreturn]] void throw_with_url(const Request& request, HttpError::Kind kind,
                                 const std::string& what, long status = 0,
                                 const char* method = "GET") {
  throw HttpError(kind, std::string(method) + " " + request.url + ": " + what, status);
}

// A form part's bytes as libcurl reads them, from where the caller keeps them.
struct PartReader {
  std::string_view data;
  std::size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto& reader = *static_cast<PartReader*>(user);
  const std::size_t n = std::min(size * count, reader.data.size() - reader.at);
  std::copy_n(reader.data.data() + reader.at, n, buffer);
  reader.at += n;
  return n;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto& reader = *static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader.data.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader.at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): the headers so far were another's.
    auto& earlier = t.response.earlier_headers;
    earlier.insert(earlier.end(), std::make_move_iterator(t.response.headers.begin()),
                   std::make_move_iterator(t.response.headers.end()));
    t.response.headers.clear();
    t.response.content_length.reset();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = lower(trim_http_blanks(line.substr(0, colon)));
  std::string value(trim_http_blanks(line.substr(colon + 1)));
  if (name == "content-length") {
    std::uint64_t n = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      t.response.content_length = n;
    }
  }
  t.response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// Before the first body byte: the status and the declared length decide whether to read on.
void check_head(Transfer& t) {
  t.checked_head = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.response.status >= 400 && !t.request->accept_error_status) {
    throw_with_url(*t.request, HttpError::Kind::Status,
                   "HTTP status " + std::to_string(t.response.status), t.response.status, t.method);
  }
  if (t.response.content_length && *t.response.content_length > t.request->max_body) {
    throw_with_url(*t.request, HttpError::Kind::TooLarge,
                   "response body of " + std::to_string(*t.response.content_length) +
                       " bytes is larger than the limit of " + std::to_string(t.request->max_body) +
                       " bytes",
                   0, t.method);
  }
  if (t.sink == nullptr && t.response.content_length) {
    t.response.body.reserve(static_cast<std::size_t>(*t.response.content_length));
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (!t.checked_head) check_head(t);
    if (t.received + n > t.request->max_body) {
      throw_with_url(*t.request, HttpError::Kind::TooLarge,
                     "response body larger than the limit of " +
                         std::to_string(t.request->max_body) + " bytes",
                     0, t.method);
    }
    t.received += n;
    if (t.sink != nullptr) {
      (*t.sink)(std::string_view(data, n));
    } else {
      t.response.body.append(data, n);
    }
    if (t.request->progress) t.request->progress(t.received, t.response.content_length);
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->cancel != nullptr && t.request->cancel->load()) {
    try {
      throw_with_url(*t.request, HttpError::Kind::Cancelled, "cancelled", 0, t.method);
    } catch (...) {
      t.failure = std::current_exception();
    }
    return 1;
  }
  return 0;
}

// The request `form` is a POST of, GET without.
Response perform(const Request& request, const std::function<void(std::string_view)>* sink,
                 const std::vector<FormPart>* form = nullptr) {
  global_init();
  const char* method = form != nullptr ? "POST" : "GET";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    throw_with_url(request, HttpError::Kind::Transport, "cannot create a transfer", 0, method);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  std::vector<std::string> header_lines = request.headers;
  // A form goes at once, without waiting for a "100 Continue" that not every server sends.
  if (form != nullptr) header_lines.emplace_back("Expect:");
  for (const std::string& h : header_lines) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      throw_with_url(request, HttpError::Kind::Transport, "out of memory", 0, method);
    }
    headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.request = &request;
  t.method = method;
  t.sink = sink;
  t.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  // One reader a part, never moved while the transfer reads them.
  std::vector<PartReader> readers(form != nullptr ? form->size() : 0);
  if (form != nullptr) {
    mime.reset(curl_mime_init(c));
    if (!mime) throw_with_url(request, HttpError::Kind::Transport, "out of memory", 0, method);
    for (std::size_t i = 0; i < form->size(); ++i) {
      const FormPart& part = (*form)[i];
      readers[i].data = part.data;
      curl_mimepart* added = curl_mime_addpart(mime.get());
      if (added == nullptr || curl_mime_name(added, part.name.c_str()) != CURLE_OK ||
          curl_mime_data_cb(added, static_cast<curl_off_t>(part.data.size()), read_part, seek_part,
                            nullptr, &readers[i]) != CURLE_OK ||
          (part.file_name && curl_mime_filename(added, part.file_name->c_str()) != CURLE_OK) ||
          (!part.content_type.empty() &&
           curl_mime_type(added, part.content_type.c_str()) != CURLE_OK)) {
        throw_with_url(request, HttpError::Kind::Transport, "cannot build the form", 0, method);
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over TLS never continues in the clear: what it fetches (release metadata,
  // executables, models) must come from where the address says.
  const bool secure = request.url.starts_with("https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "sorvanel/" SORVANEL_VERSION);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  if (t.failure) std::rethrow_exception(t.failure);
  if (code != CURLE_OK) {
    std::string what = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw_with_url(request, HttpError::Kind::Transport, what, 0, method);
  }
  // An empty body never reaches on_body; the status still has to be judged.
  if (!t.checked_head) check_head(t);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.effective_url = effective;
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

Response get(const Request& request) {
  return perform(request, nullptr);
}

Response get_to(const Request& request, const std::function<void(std::string_view)>& sink) {
  return perform(request, &sink);
}

Response post_form(const Request& request, const std::vector<FormPart>& parts) {
  return perform(request, nullptr, &parts);
}

std::string version() {
  return curl_version();
}

}  // namespace sorvanel::http
