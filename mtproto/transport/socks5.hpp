// The client side of a SOCKS5 proxy (RFC 1928), with the user name and password method of
// RFC 1929 or no authentication, for the CONNECT command only: what every connection to a
// data centre goes through when a proxy is configured. The data centre's address is sent as
// an IP address (IPv4 or IPv6), never as a name for the proxy to resolve.
//
// The proxy's replies are read to their exact length (at most kLongestReply bytes), so no
// byte of the data centre's stream is taken by the exchange. The exchange has no time limit
// of its own: Connection::connect_via bounds it with the connection's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::transport {

struct Socks5Proxy {
  std::string host;  // name or IP address; an IPv6 address without brackets
  std::uint16_t port = 0;
  // Both 1 to 255 bytes for the user name and password method; both empty for none.
  std::string username;
  std::string password;

  bool has_credentials() const noexcept { return !username.empty(); }
  // "socks5://user@host:port" ("[v6]" in brackets): how messages name the proxy. Never the
  // password.
  std::string name() const;
};

namespace socks5 {

// The longest reply the proxy may send to one request: the CONNECT reply with a bound address
// of the domain-name form (4 + 1 + 255 + 2).
inline constexpr std::size_t kLongestReply = 262;

// What the client sends, step by step.
crypto::Bytes greeting(const Socks5Proxy& proxy);
// std::invalid_argument when a credential is empty or longer than 255 bytes.
crypto::Bytes login(const Socks5Proxy& proxy);
crypto::Bytes connect_request(const boost::asio::ip::tcp::endpoint& target);

// What a CONNECT reply's reply code means (RFC 1928 section 6).
std::string describe_reply(std::uint8_t code);

}  // namespace socks5

// Over `socket`, connected to `proxy`: greets it, logs in when it asks, and has it connect to
// `target`. TransportError: proxy_refused_login when it refuses the user name and password
// (or every method offered), connect_failed when it cannot reach `target`, proxy_protocol
// for a reply that is not SOCKS5, closed when it hangs up, io for other socket failures.
// Every message names the proxy by Socks5Proxy::name(). `step` names the step under way, for
// the caller's time-out message.
boost::asio::awaitable<void> socks5_connect(boost::asio::ip::tcp::socket& socket,
                                            const Socks5Proxy& proxy,
                                            boost::asio::ip::tcp::endpoint target,
                                            const char*& step);

}  // namespace mtproto::transport
