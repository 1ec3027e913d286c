// Authorization key creation on loopback: the median time of our client's create_auth_key
// against the fake data centre's responder, beside Telethon's do_authentication against the
// same server in the same run, and the raw cost of the big-number work both sides must do
// (the floor no implementation gets under).
//
//   bench_auth [runs]      (default 30 runs per peer)
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/crypto/rsa.hpp"
#include "mtproto/handshake/create_auth_key.hpp"
#include "mtproto/tests/handshake/handshake_server.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace crypto = mtproto::crypto;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(Millis(Clock::now() - start).count());
  }
  return median(times);
}

// Our client: connect, then create_auth_key timed alone.
std::vector<double> our_client(std::uint16_t port, const crypto::RsaPublicKey& key, int runs) {
  std::vector<double> times;
  asio::io_context io;
  auto client = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < runs; ++i) {
      auto connection = co_await mtproto::transport::Connection::connect(
          "127.0.0.1", port, mtproto::transport::Framing::intermediate, std::chrono::seconds(5));
      std::vector<crypto::RsaPublicKey> keys = {key};
      const auto start = Clock::now();
      co_await mtproto::handshake::create_auth_key(connection, std::move(keys), 2);
      times.push_back(Millis(Clock::now() - start).count());
    }
  };
  asio::co_spawn(io, client(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  return times;
}

// Telethon 1.25 from Debian: do_authentication timed alone, one connection per run, all in one
// interpreter so that its start-up is not counted. Prints one time in ms per line.
constexpr const char* kTelethonRuns = R"PY(
import asyncio, collections, logging, sys, time
from telethon.crypto import rsa
from telethon.network.authenticator import do_authentication
from telethon.network.connection import ConnectionTcpIntermediate
from telethon.network.mtprotoplainsender import MTProtoPlainSender

async def main():
    port, runs = int(sys.argv[1]), int(sys.argv[2])
    rsa.add_key(sys.stdin.read(), old=False)
    loggers = collections.defaultdict(lambda: logging.getLogger('telethon'))
    for _ in range(runs):
        connection = ConnectionTcpIntermediate('127.0.0.1', port, 2, loggers=loggers)
        await connection.connect(timeout=10)
        start = time.perf_counter()
        await do_authentication(MTProtoPlainSender(connection, loggers=loggers))
        print((time.perf_counter() - start) * 1000)
        await connection.disconnect()

asyncio.run(main())
)PY";

std::vector<double> telethon_client(std::uint16_t port, const crypto::RsaPrivateKey& key,
                                    int runs) {
  if (!crypto::test::telethon_available()) return {};
  const auto child = crypto::test::run_python(kTelethonRuns, key.public_key_pem(),
                                              {std::to_string(port), std::to_string(runs)});
  std::vector<double> times;
  std::istringstream lines(child.output);
  for (double ms; lines >> ms;) times.push_back(ms);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::generate();

  asio::io_context server_io;
  mtproto::handshake::test::HandshakeServer server(server_io, {key}, 2);
  std::thread server_thread([&] { server_io.run(); });

  const std::vector<double> ours = our_client(server.port(), key.public_key(), runs);
  const std::vector<double> telethon = telethon_client(server.port(), key, runs);
  asio::post(server_io, [&] { server.stop(); });
  server_thread.join();

  // The floor: 2048-bit modular exponentiations with secret 2048-bit exponents (g^b and
  // g_a^b on the client, g^a and g_b^a on the server) and the server's RSA decryption.
  const crypto::ByteView prime = crypto::telegram_dh_prime();
  const crypto::BigNum p = crypto::BigNum::from_bytes(prime);
  const crypto::BigNum base =
      crypto::BigNum::from_bytes(crypto::generate_dh_key_pair(3, prime).public_value);
  const crypto::Bytes secret = crypto::random_bytes(256);
  const double modexp =
      median_ms(runs, [&] { crypto::mod_exp_secret(base, crypto::BigNum::from_bytes(secret), p); });
  const crypto::Bytes block = crypto::rsa_pad_encrypt(key.public_key(), crypto::Bytes(100, 7));
  const double rsa_decrypt = median_ms(runs, [&] { key.decrypt_raw(block); });

  std::printf(
      "Authorization key creation on loopback, median of %d runs (client and server\n"
      "on one machine, server work included):\n",
      runs);
  std::printf("  %-46s %8.2f ms  (%zu runs)\n", "sorvanel create_auth_key (C++, RSA_PAD)",
              median(ours), ours.size());
  if (telethon.empty()) {
    std::printf("  %-46s %8s\n", "Telethon 1.25 do_authentication (Python)", "n/a");
  } else {
    std::printf("  %-46s %8.2f ms  (%zu runs)\n", "Telethon 1.25 do_authentication (Python)",
                median(telethon), telethon.size());
  }
  std::printf("  %-46s %8.2f ms  (4 x %.2f ms modexp + %.2f ms RSA decryption)\n",
              "floor: the big-number work of both sides", 4 * modexp + rsa_decrypt, modexp,
              rsa_decrypt);
  return 0;
}
