#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace sorvanel::testing {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the blank line after the headers (bounded), with a 10 s limit.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 64 * 1024) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The body after the head: what was read with it, then the rest of its Content-Length.
// A client that waits for "100 Continue" gets it first.
bool read_body(int fd, const std::string& received, HttpRequest& request) {
  const auto length = request.headers.find("content-length");
  if (length == request.headers.end()) return true;
  std::size_t size = 0;
  try {
    size = std::stoull(length->second);
  } catch (const std::exception&) {
    return false;
  }
  if (size > (std::size_t{64} << 20)) return false;
  request.body = received.substr(received.find("\r\n\r\n") + 4);
  const auto expect = request.headers.find("expect");
  if (expect != request.headers.end() && request.body.empty()) {
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!send_all(fd, go_on.data(), go_on.size())) return false;
  }
  char buf[64 * 1024];
  while (request.body.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - request.body.size()), 0);
    if (n <= 0) return false;
    request.body.append(buf, static_cast<std::size_t>(n));
  }
  request.body.resize(size);
  return true;
}

HttpRequest parse_head(const std::string& head) {
  HttpRequest r;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    pos = end + 2;
  }
  return r;
}

}  // namespace

std::map<std::string, PostedPart> form_parts(const HttpRequest& request) {
  std::map<std::string, PostedPart> parts;
  const auto type = request.headers.find("content-type");
  if (type == request.headers.end()) return parts;
  const std::size_t at = type->second.find("boundary=");
  if (!type->second.starts_with("multipart/form-data") || at == std::string::npos) return parts;
  const std::string boundary = "--" + type->second.substr(at + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    const std::size_t head_start = pos + boundary.size() + 2;      // after the boundary's CRLF
    if (body.compare(pos + boundary.size(), 2, "--") == 0) break;  // the closing boundary
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string::npos) break;
    const std::size_t next = body.find("\r\n" + boundary, head_end + 4);
    if (next == std::string::npos) break;
    const std::string head = body.substr(head_start, head_end - head_start);
    auto quoted = [&](const std::string& key) {
      const std::size_t from = head.find(key + "=\"");
      if (from == std::string::npos) return std::string();
      const std::size_t start = from + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    PostedPart part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    part.file_name = quoted("filename");
    const std::size_t content_type = head.find("Content-Type: ");
    if (content_type != std::string::npos) {
      part.content_type =
          head.substr(content_type + 14, head.find("\r\n", content_type) - content_type - 14);
    }
    parts[quoted("name")] = std::move(part);
    pos = next + 2;
  }
  return parts;
}

HttpReply HttpReply::text(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::json(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    const int e = errno;
    ::close(listen_fd_);
    throw std::system_error(e, std::generic_category(), "bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(connections_);
  }
  for (auto& t : threads) t.join();
}

void HttpServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void HttpServer::serve(const std::string& path, HttpReply reply) {
  on(path, [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpServer::handle(int fd) {
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  const auto head = read_head(fd);
  if (!head) return finish();
  HttpRequest request = parse_head(*head);
  if (!read_body(fd, *head, request)) return finish();
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  char address[INET_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  }
  request.peer = address;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = handlers_.find(request.path);
    if (it != handlers_.end()) handler = it->second;
  }
  HttpReply reply = handler ? handler(request) : HttpReply::text("not found\n", 404);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);

  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (!reply.omit_length) {
    out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
           "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return finish();

  const bool head_only = request.method == "HEAD";
  std::size_t to_send =
      head_only ? 0 : std::min(reply.body.size(), reply.cut_after.value_or(SIZE_MAX));
  std::size_t sent = 0;
  while (sent < to_send && !stopping_) {
    const std::size_t n = std::min(reply.chunk, to_send - sent);
    if (!send_all(fd, reply.body.data() + sent, n)) break;
    sent += n;
    if (reply.chunk_delay.count() > 0 && sent < to_send)
      std::this_thread::sleep_for(reply.chunk_delay);
  }
  finish();
}

}  // namespace sorvanel::testing
