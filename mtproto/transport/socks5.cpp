#include "mtproto/transport/socks5.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <stdexcept>

#include "mtproto/transport/error.hpp"

namespace mtproto::transport {
// Inside socks5: the build may put this file and connection.cpp into one unit.
namespace socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = TransportError::Kind;
using error_code = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kLoginVersion = 1;  // RFC 1929's own version byte
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kDomainName = 3;
constexpr std::uint8_t kIpv6 = 4;

std::string hex_byte(std::uint8_t byte) {
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

// A user name as a URL shows it: anything but letters, digits and -._~ percent-encoded, so
// that no byte of it can break a log line.
std::string url_encoded(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

void append_credential(crypto::Bytes& out, const std::string& credential, const char* what) {
  if (credential.empty() || credential.size() > 255) {
    throw std::invalid_argument(std::string("SOCKS5: the ") + what +
                                " must be 1 to 255 bytes long");
  }
  out.push_back(static_cast<std::uint8_t>(credential.size()));
  out.insert(out.end(), credential.begin(), credential.end());
}

// One step's bytes to the proxy, and its reply of exactly `size` bytes into `reply`.
class Exchange {
 public:
  Exchange(tcp::socket& socket, const Socks5Proxy& proxy) : socket_(socket), proxy_(proxy) {}

  asio::awaitable<void> send(const crypto::Bytes& bytes, const char* what) {
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
    if (error) fail(error, std::string("sending ") + what);
  }

  asio::awaitable<void> receive(std::uint8_t* reply, std::size_t size, const char* what) {
    auto [error, read] = co_await asio::async_read(socket_, asio::buffer(reply, size), kTuple);
    if (error) fail(error, std::string("waiting for its reply to ") + what);
  }

  [[noreturn]] void fail(Kind kind, const std::string& what) const {
    throw TransportError(kind, "the proxy " + proxy_.name() + " " + what);
  }

 private:
  [[noreturn]] void fail(const error_code& error, const std::string& doing) const {
    // Cancelled: the caller's time limit or the caller itself; it says which.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::broken_pipe) {
      fail(Kind::closed, "closed the connection while we were " + doing);
    }
    fail(Kind::io, "failed while we were " + doing + ": " + error.message());
  }

  tcp::socket& socket_;
  const Socks5Proxy& proxy_;
};

}  // namespace
}  // namespace socks5

std::string Socks5Proxy::name() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "socks5://" + (has_credentials() ? socks5::url_encoded(username) + "@" : std::string()) +
         (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace socks5 {

crypto::Bytes greeting(const Socks5Proxy& proxy) {
  // With credentials both methods are offered: a proxy that wants none may take none.
  if (proxy.has_credentials()) return {kVersion, 2, kNoAuthentication, kUserPassword};
  return {kVersion, 1, kNoAuthentication};
}

crypto::Bytes login(const Socks5Proxy& proxy) {
  crypto::Bytes out{kLoginVersion};
  append_credential(out, proxy.username, "user name");
  append_credential(out, proxy.password, "password");
  return out;
}

crypto::Bytes connect_request(const tcp::endpoint& target) {
  crypto::Bytes out{kVersion, kConnect, 0};
  const asio::ip::address address = target.address();
  if (address.is_v4()) {
    out.push_back(kIpv4);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kIpv6);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(target.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port() & 0xff));
  return out;
}

std::string describe_reply(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

}  // namespace socks5

boost::asio::awaitable<void> socks5_connect(boost::asio::ip::tcp::socket& socket,
                                            const Socks5Proxy& proxy,
                                            boost::asio::ip::tcp::endpoint target,
                                            const char*& step) {
  using namespace socks5;
  Exchange exchange(socket, proxy);
  std::array<std::uint8_t, socks5::kLongestReply> reply{};

  step = "the greeting";
  co_await exchange.send(socks5::greeting(proxy), step);
  co_await exchange.receive(reply.data(), 2, step);
  if (reply[0] != kVersion) {
    exchange.fail(Kind::proxy_protocol,
                  "does not answer as a SOCKS5 proxy (version " + hex_byte(reply[0]) + ")");
  }
  const std::uint8_t method = reply[1];
  if (method == kNoAcceptableMethod) {
    exchange.fail(Kind::proxy_refused_login,
                  proxy.has_credentials()
                      ? "accepts neither a user name and password nor no authentication"
                      : "wants a user name and password (socks5://user:password@host:port)");
  }
  if (method == kUserPassword && proxy.has_credentials()) {
    step = "the user name and password";
    co_await exchange.send(socks5::login(proxy), step);
    co_await exchange.receive(reply.data(), 2, step);
    if (reply[0] != kLoginVersion) {
      exchange.fail(Kind::proxy_protocol, "answered the user name and password with version " +
                                              hex_byte(reply[0]) + ", not 0x01");
    }
    if (reply[1] != 0) {
      exchange.fail(Kind::proxy_refused_login,
                    "refused the user name and password (status " + hex_byte(reply[1]) + ")");
    }
  } else if (method != kNoAuthentication) {
    exchange.fail(Kind::proxy_protocol, "chose the authentication method " + hex_byte(method) +
                                            ", which we did not offer");
  }

  step = "the connect request";
  co_await exchange.send(socks5::connect_request(target), step);
  co_await exchange.receive(reply.data(), 4, step);
  if (reply[0] != kVersion) {
    exchange.fail(Kind::proxy_protocol,
                  "answered the connect request with version " + hex_byte(reply[0]));
  }
  if (reply[1] != 0) {
    exchange.fail(Kind::connect_failed, "could not connect to " + endpoint_text(target) + ": " +
                                            socks5::describe_reply(reply[1]) + " (SOCKS5 reply " +
                                            std::to_string(reply[1]) + ")");
  }
  // The address the proxy connected from, then its port: read to stay in step, not used.
  std::size_t bound = 0;
  switch (reply[3]) {
    case kIpv4:
      bound = 4;
      break;
    case kIpv6:
      bound = 16;
      break;
    case kDomainName:
      co_await exchange.receive(reply.data() + 4, 1, step);
      bound = reply[4];
      break;
    default:
      exchange.fail(Kind::proxy_protocol, "answered the connect request with the address type " +
                                              hex_byte(reply[3]) + ", which SOCKS5 does not have");
  }
  co_await exchange.receive(reply.data() + 5, bound + 2, step);
}

}  // namespace mtproto::transport
