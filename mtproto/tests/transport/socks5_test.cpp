// Connections through a SOCKS5 proxy, against a small scripted proxy on 127.0.0.1: the bytes
// of each step (RFC 1928, RFC 1929), a whole connection whose proxy then plays the data
// centre, and every way the proxy can refuse, hang up, stall or answer garbage.
#include "mtproto/transport/socks5.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::transport {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Kind = TransportError::Kind;
using crypto::test::from_hex;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(use_awaitable);
const std::string kPassword = "p@ss:w0rd";

Socks5Proxy proxy_at(std::uint16_t port, bool credentials = true) {
  Socks5Proxy proxy{"127.0.0.1", port, "", ""};
  if (credentials) {
    proxy.username = "alice";
    proxy.password = kPassword;
  }
  return proxy;
}

TEST(Socks5, EachStepsBytes) {
  EXPECT_EQ(socks5::greeting(proxy_at(1, false)), from_hex("05 01 00"));
  EXPECT_EQ(socks5::greeting(proxy_at(1)), from_hex("05 02 00 02"));
  const Bytes login = socks5::login(proxy_at(1));
  Bytes expected{1, 5, 'a', 'l', 'i', 'c', 'e', 9};
  expected.insert(expected.end(), kPassword.begin(), kPassword.end());
  EXPECT_EQ(login, expected);

  const tcp::endpoint v4(asio::ip::make_address("149.154.167.51"), 443);
  EXPECT_EQ(socks5::connect_request(v4), from_hex("05 01 00 01 959AA733 01BB"));
  const tcp::endpoint v6(asio::ip::make_address("2001:67c:4e8:f002::a"), 443);
  EXPECT_EQ(socks5::connect_request(v6),
            from_hex("05 01 00 04 2001067C04E8F002000000000000000A 01BB"));

  // Credentials are 1 to 255 bytes (one length byte each).
  Socks5Proxy long_name = proxy_at(1);
  long_name.username.assign(256, 'u');
  EXPECT_THROW(socks5::login(long_name), std::invalid_argument);
  long_name.username.assign(255, 'u');
  EXPECT_EQ(socks5::login(long_name).size(), 1 + 1 + 255 + 1 + kPassword.size());

  // The proxy's name carries the user but never the password; odd bytes are escaped.
  EXPECT_EQ(proxy_at(1080).name(), "socks5://alice@127.0.0.1:1080");
  EXPECT_EQ(proxy_at(1080, false).name(), "socks5://127.0.0.1:1080");
  Socks5Proxy v6_proxy{"::1", 9050, "a b@c\n", "x"};
  EXPECT_EQ(v6_proxy.name(), "socks5://a%20b%40c%0A@[::1]:9050");
}

// What the scripted proxy does: it reads each client message in full, and answers with the
// next reply; with no reply left it closes, or stays silent. After the last reply it may
// serve the MTProto side of the connection itself.
struct Script {
  std::vector<Bytes> replies;
  bool silent_at_end = false;
  bool then_data_centre = false;
};

// One proxy connection and what the client sent on it.
struct ScriptedProxy {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<Bytes> greeting;  // VER NMETHODS METHODS...
  std::optional<Bytes> login;     // VER ULEN UNAME PLEN PASSWD
  std::optional<Bytes> request;   // VER CMD RSV ATYP DST.ADDR DST.PORT

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Appends exactly `size` bytes to `into`; false when the client hung up.
  static awaitable<bool> read(tcp::socket& socket, Bytes& into, std::size_t size) {
    const std::size_t have = into.size();
    into.resize(have + size);
    auto [error, n] =
        co_await asio::async_read(socket, asio::buffer(into.data() + have, size), kTuple);
    co_return !error;
  }

  // The client's next message, told apart by its first byte (after the greeting). Each read
  // is awaited on its own line: GCC 12 miscompiles co_await inside conditions.
  awaitable<bool> read_message(tcp::socket& socket) {
    Bytes message;
    bool ok = co_await read(socket, message, greeting ? 1 : 2);
    if (!ok) co_return false;
    if (!greeting) {
      ok = co_await read(socket, message, message[1]);
      greeting = message;
    } else if (message[0] == 1) {
      ok = co_await read(socket, message, 1);
      if (ok) {
        ok = co_await read(socket, message, message[1] + 1u);
      }
      if (ok) {
        ok = co_await read(socket, message, message.back());
      }
      login = message;
    } else {
      ok = co_await read(socket, message, 3);
      if (ok) {
        ok = co_await read(socket, message, message[3] == 1 ? 4 + 2 : 16 + 2);
      }
      request = message;
    }
    co_return ok;
  }

  awaitable<void> serve(Script script) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    for (const Bytes& reply : script.replies) {
      const bool ok = co_await read_message(socket);
      if (!ok) co_return;
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
      if (error) co_return;
    }
    if (script.then_data_centre) {
      Connection dc = co_await Connection::accept(std::move(socket));
      const Bytes packet = co_await dc.receive();
      co_await dc.send(packet);            // echoed
      Bytes rest = co_await dc.receive();  // until the client closes
      co_return;
    }
    if (script.silent_at_end) {  // until the client gives up
      Bytes rest;
      for (;;) {
        const bool more = co_await read(socket, rest, 1);
        if (!more) break;
      }
    }
  }
};

// Connects through a scripted proxy to `dc`; the error, or nullopt when the connection echoed
// a packet.
std::optional<TransportError> connect_through(Script script, Socks5Proxy proxy,
                                              const std::string& dc = "149.154.167.51",
                                              std::chrono::milliseconds timeout = 5s,
                                              ScriptedProxy* keep = nullptr) {
  ScriptedProxy local;
  ScriptedProxy& server = keep ? *keep : local;
  if (proxy.port == 0) proxy.port = server.port();
  auto served = asio::co_spawn(server.io, server.serve(std::move(script)), asio::use_future);
  auto client = asio::co_spawn(
      server.io,
      [&]() -> awaitable<std::optional<TransportError>> {
        try {
          Connection connection =
              co_await Connection::connect_via(proxy, dc, 443, Framing::intermediate, timeout);
          EXPECT_EQ(connection.remote_endpoint(), tcp::endpoint(asio::ip::make_address(dc), 443));
          const Bytes packet = from_hex("0102030405060708");
          co_await connection.send(packet);
          const Bytes echoed = co_await connection.receive();
          EXPECT_EQ(echoed, packet);
          connection.close();
        } catch (const TransportError& error) {
          co_return error;
        }
        co_return std::nullopt;
      },
      asio::use_future);
  // Bounded: a client out of step with the stream would wait for a packet forever.
  server.io.run_for(10s);
  if (client.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the connection through the proxy hung";
    return TransportError(Kind::io, "hung");
  }
  try {
    served.get();
  } catch (const std::exception&) {
    // The server side ends however the client left it.
  }
  return client.get();
}

const Bytes kChoseNone = from_hex("05 00");
const Bytes kChoseLogin = from_hex("05 02");
const Bytes kLoginAccepted = from_hex("01 00");
const Bytes kConnectedV4 = from_hex("05 00 00 01 7F000002 D431");

TEST(Socks5, ConnectsWithAndWithoutLoginAndStaysInStep) {
  // User name and password; the proxy's bound address in all three forms, the longest name
  // among them, must be read to the byte for the MTProto stream to start in step.
  Bytes long_name_bound = from_hex("05 00 00 03 FF");
  long_name_bound.insert(long_name_bound.end(), 255, 'x');
  long_name_bound.insert(long_name_bound.end(), {0x12, 0x34});
  const Bytes bound_forms[] = {
      kConnectedV4, from_hex("05 00 00 04 00000000000000000000000000000001 0050"), long_name_bound};
  for (const Bytes& connected : bound_forms) {
    ScriptedProxy server;
    EXPECT_FALSE(connect_through({{kChoseLogin, kLoginAccepted, connected}, false, true},
                                 proxy_at(0), "149.154.167.51", 5s, &server));
    EXPECT_EQ(server.greeting, from_hex("05 02 00 02"));
    EXPECT_EQ(server.login, socks5::login(proxy_at(0)));
    EXPECT_EQ(server.request, from_hex("05 01 00 01 959AA733 01BB"));
  }
  // No credentials; the data centre's IPv6 address goes as one.
  ScriptedProxy server;
  EXPECT_FALSE(connect_through({{kChoseNone, kConnectedV4}, false, true}, proxy_at(0, false),
                               "2001:67c:4e8:f002::a", 5s, &server));
  EXPECT_EQ(server.greeting, from_hex("05 01 00"));
  EXPECT_FALSE(server.login);
  EXPECT_EQ(server.request, from_hex("05 01 00 04 2001067C04E8F002000000000000000A 01BB"));
  // A proxy that wants no login though we have one: none is sent.
  EXPECT_FALSE(connect_through({{kChoseNone, kConnectedV4}, false, true}, proxy_at(0)));
}

TEST(Socks5, RefusalsAndBrokenRepliesFailClearly) {
  struct Case {
    const char* what;
    Script script;
    bool credentials;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"wrong password",
       {{kChoseLogin, from_hex("01 01")}},
       true,
       Kind::proxy_refused_login,
       "the proxy socks5://alice@127.0.0.1:PORT refused the user name and password (status 0x01)"},
      {"no method of ours",
       {{from_hex("05 FF")}},
       true,
       Kind::proxy_refused_login,
       "accepts neither a user name and password nor no authentication"},
      {"login wanted",
       {{from_hex("05 FF")}},
       false,
       Kind::proxy_refused_login,
       "the proxy socks5://127.0.0.1:PORT wants a user name and password"},
      {"connection refused",
       {{kChoseLogin, kLoginAccepted, from_hex("05 05 00 01 00000000 0000")}},
       true,
       Kind::connect_failed,
       "could not connect to 149.154.167.51:443: connection refused (SOCKS5 reply 5)"},
      {"not allowed",
       {{kChoseNone, from_hex("05 02 00 01 00000000 0000")}},
       false,
       Kind::connect_failed,
       "connection not allowed by its rules (SOCKS5 reply 2)"},
      {"not SOCKS5",
       {{from_hex("04 5A")}},
       true,
       Kind::proxy_protocol,
       "does not answer as a SOCKS5 proxy (version 0x04)"},
      {"HTTP proxy",
       {{Bytes{'H', 'T', 'T', 'P', '/', '1'}}},
       true,
       Kind::proxy_protocol,
       "does not answer as a SOCKS5 proxy (version 0x48)"},
      {"method not offered",
       {{kChoseLogin}},
       false,
       Kind::proxy_protocol,
       "chose the authentication method 0x02, which we did not offer"},
      {"login version",
       {{kChoseLogin, from_hex("05 00")}},
       true,
       Kind::proxy_protocol,
       "answered the user name and password with version 0x05"},
      {"address type",
       {{kChoseNone, from_hex("05 00 00 09 00000000 0000")}},
       false,
       Kind::proxy_protocol,
       "the address type 0x09"},
      {"reply cut short",
       {{kChoseNone, from_hex("05 00 00 01 7F00")}},
       false,
       Kind::closed,
       "closed the connection while we were waiting for its reply to the connect request"},
      {"hangs up at once",
       {{}},
       true,
       Kind::closed,
       "closed the connection while we were waiting for its reply to the greeting"},
  };
  for (const Case& c : cases) {
    ScriptedProxy server;
    const auto error =
        connect_through(c.script, proxy_at(0, c.credentials), "149.154.167.51", 5s, &server);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind(), c.kind) << c.what << ": " << error->what();
    std::string message = c.message;
    if (auto at = message.find("PORT"); at != std::string::npos) {
      message.replace(at, 4, std::to_string(server.port()));
    }
    EXPECT_NE(std::string(error->what()).find(message), std::string::npos)
        << c.what << ": " << error->what();
    EXPECT_EQ(std::string(error->what()).find(kPassword), std::string::npos) << error->what();
  }
}

TEST(Socks5, EveryStepHasTheConnectionsTimeLimit) {
  // A proxy that goes silent at each step in turn; the time-out names the step.
  const std::pair<Script, const char*> stalls[] = {
      {{{}, true}, "at the greeting"},
      {{{kChoseLogin}, true}, "at the user name and password"},
      {{{kChoseLogin, kLoginAccepted}, true}, "at the connect request"},
      // The bound address's first bytes and then nothing.
      {{{kChoseNone, from_hex("05 00 00 03 10 6162")}, true}, "at the connect request"},
  };
  for (const auto& [script, step] : stalls) {
    const auto started = std::chrono::steady_clock::now();
    const auto error = connect_through(script, proxy_at(0), "149.154.167.51", 300ms);
    ASSERT_TRUE(error) << step;
    EXPECT_EQ(error->kind(), Kind::timeout) << error->what();
    EXPECT_NE(std::string(error->what()).find(step), std::string::npos) << error->what();
    EXPECT_NE(std::string(error->what()).find("through the proxy socks5://alice@127.0.0.1:"),
              std::string::npos)
        << error->what();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(Socks5, AProxyThatIsNotThereIsNamed) {
  asio::io_context io;
  std::uint16_t free_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    free_port = probe.local_endpoint().port();
  }
  auto attempt = asio::co_spawn(
      io,
      [&]() -> awaitable<std::optional<TransportError>> {
        try {
          co_await Connection::connect_via(proxy_at(free_port), "149.154.167.51", 443,
                                           Framing::intermediate, 5s);
        } catch (const TransportError& error) {
          co_return error;
        }
        co_return std::nullopt;
      },
      asio::use_future);
  io.run();
  const auto error = attempt.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::connect_failed);
  const std::string expected =
      "cannot connect to the proxy socks5://alice@127.0.0.1:" + std::to_string(free_port) + ": ";
  EXPECT_TRUE(std::string(error->what()).starts_with(expected)) << error->what();
}

}  // namespace
}  // namespace mtproto::transport
