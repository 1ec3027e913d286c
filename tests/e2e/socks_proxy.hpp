#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace sorvanel::testing {

// Debian's SOCKS5 server (danted, package dante-server) on 127.0.0.1 for one test, asking for
// a user name and password. Dante checks them against the system's accounts, so its user is
// a throw-away account made here (useradd) and removed again (userdel): that needs root.
// Its connections onward leave from 127.0.0.2, so that a server on 127.0.0.1 tells a
// connection that came through the proxy from a direct one.
class DanteProxy {
 public:
  static constexpr const char* outgoing_address = "127.0.0.2";

  // Why this machine cannot have one (not root, dante-server missing), or nullopt.
  static std::optional<std::string> unavailable();

  // Makes the account with `password`, starts danted and waits until it listens.
  explicit DanteProxy(const std::string& password);
  ~DanteProxy();
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  // Ends danted and every process it started, so the connections it relays drop.
  void stop();
  // Starts it again on the same port and waits until it listens.
  void start();
  // The password the proxy checks from now on.
  void set_password(const std::string& password);

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // "<scheme>://user:<password, percent-encoded>@127.0.0.1:port".
  std::string url(const std::string& password, const std::string& scheme = "socks5") const;
  // "socks5://user@127.0.0.1:port": the proxy as the program names it.
  std::string shown() const;
  // What danted logged so far.
  std::string log() const;

 private:
  TempDir dir_;
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// One TCP socket of a process and where it leads, from /proc/<pid>/net/tcp and tcp6.
struct TcpSocket {
  std::string local;   // "127.0.0.1:40000", "[::1]:40000"
  std::string remote;  // "0.0.0.0:0" for a listening socket
  int state = 0;       // the kernel's TCP state: 1 established, 10 listening, ...
};

// The TCP sockets that process `pid` (any of its threads) holds open.
std::vector<TcpSocket> tcp_sockets_of(pid_t pid);

}  // namespace sorvanel::testing
