// Telethon's own MTProtoSender (Debian's python3-telethon, a child process) against the fake
// data centre: it creates an authorization key and then must get a pong for an encrypted ping,
// which shows that both sides hold the same key and speak the same encrypted layer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mtproto/tests/fake_dc/fake_dc.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/generated/mt.hpp"

namespace mtproto::handshake {
namespace {

namespace asio = boost::asio;
using crypto::test::run_python;

// argv: port; stdin: the server's public key. Telethon's own MTProtoSender creates a key, then
// sends an encrypted ping (its first salt is 0, so bad_server_salt and a resend come first).
// Prints the ping_id of the pong.
constexpr const char* kTelethonPing = R"PY(
import asyncio, collections, logging, sys
from telethon.crypto import rsa
from telethon.network.connection import ConnectionTcpFull
from telethon.network.mtprotosender import MTProtoSender
from telethon.tl.functions import PingRequest

async def main():
    rsa.add_key(sys.stdin.read(), old=False)
    loggers = collections.defaultdict(lambda: logging.getLogger('telethon'))
    sender = MTProtoSender(None, loggers=loggers, retries=1, auto_reconnect=False)
    await sender.connect(ConnectionTcpFull('127.0.0.1', int(sys.argv[1]), 2, loggers=loggers))
    try:
        pong = await asyncio.wait_for(sender.send(PingRequest(ping_id=0x1122334455667788)), 20)
    finally:
        await sender.disconnect()
    print(hex(pong.ping_id))

asyncio.run(main())
)PY";

TEST(TelethonEncryptedSession, PingWithTheNewKeyGetsAPong) {
  REQUIRE_TELETHON();
  const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::generate();

  asio::io_context io;
  fake_dc::FakeDcOptions options;
  options.rsa_keys = {key};
  fake_dc::FakeDc dc(io.get_executor(), options);
  asio::co_spawn(io, dc.serve(), asio::detached);
  std::thread server_thread([&] { io.run(); });
  const auto child = run_python(kTelethonPing, key.public_key_pem(), {std::to_string(dc.port())});
  asio::post(io, [&] { dc.stop(); });
  server_thread.join();

  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "0x1122334455667788\n");
  EXPECT_EQ(dc.records().service_requests, std::vector<std::uint32_t>{tl::mt::ping::ID});
  EXPECT_EQ(dc.records().bad_server_salts, 1);  // Telethon starts with salt 0
  EXPECT_EQ(dc.records().new_sessions, 1);
}

}  // namespace
}  // namespace mtproto::handshake
