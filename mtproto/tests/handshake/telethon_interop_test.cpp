// The fake data centre's key creation against an independent client: Debian's Telethon
// (layer 144, /usr/bin/python3) runs do_authentication over real TCP in a child process, with
// the req_pq_multi + p_q_inner_data + older RSA padding it still uses. Both sides must end
// with the same authorization key.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>

#include "handshake_server.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace mtproto::handshake {
namespace {

namespace asio = boost::asio;
using crypto::test::run_python;

// argv: port, framing ("full" or "intermediate"); stdin: the server's PKCS#1 public key.
// Prints the auth key in hex and the time offset.
constexpr const char* kTelethonClient = R"PY(
import asyncio, collections, logging, sys
from telethon.crypto import rsa
from telethon.network.authenticator import do_authentication
from telethon.network.connection import ConnectionTcpFull, ConnectionTcpIntermediate
from telethon.network.mtprotoplainsender import MTProtoPlainSender

async def main():
    port, framing = int(sys.argv[1]), sys.argv[2]
    rsa.add_key(sys.stdin.read(), old=False)
    loggers = collections.defaultdict(lambda: logging.getLogger('telethon'))
    kind = ConnectionTcpFull if framing == 'full' else ConnectionTcpIntermediate
    connection = kind('127.0.0.1', port, 2, loggers=loggers)
    await connection.connect(timeout=10)
    try:
        auth_key, time_offset = await asyncio.wait_for(
            do_authentication(MTProtoPlainSender(connection, loggers=loggers)), 20)
    finally:
        await connection.disconnect()
    print(auth_key.key.hex().upper(), time_offset)

asyncio.run(main())
)PY";

class TelethonCreatesAuthKey : public ::testing::TestWithParam<const char*> {};

TEST_P(TelethonCreatesAuthKey, AndHoldsTheSameKeyAsTheServer) {
  REQUIRE_TELETHON();
  const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::generate();

  asio::io_context io;
  fake_dc::HandshakeResponderOptions options;
  options.clock_skew = std::chrono::seconds(-90);
  test::HandshakeServer server(io, {key}, 2, options);
  std::thread server_thread([&] { io.run(); });
  const auto child = run_python(kTelethonClient, key.public_key_pem(),
                                {std::to_string(server.port()), GetParam()});
  asio::post(io, [&] { server.stop(); });
  server_thread.join();

  ASSERT_EQ(child.exit_code, 0) << child.output;
  ASSERT_EQ(server.results.size(), 1u) << ::testing::PrintToString(server.errors);
  const std::string key_hex = child.output.substr(0, child.output.find(' '));
  EXPECT_EQ(key_hex, crypto::test::to_hex(server.results[0].auth_key));
  const int time_offset = std::stoi(child.output.substr(child.output.find(' ') + 1));
  EXPECT_LE(std::abs(time_offset + 90), 1) << child.output;
}

INSTANTIATE_TEST_SUITE_P(Loopback, TelethonCreatesAuthKey,
                         ::testing::Values("full", "intermediate"));

}  // namespace
}  // namespace mtproto::handshake
