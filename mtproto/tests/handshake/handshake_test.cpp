// Authorization key creation: our client against the fake data centre's responder over real
// loopback TCP, the server misbehaving on purpose, and the envelope of unencrypted messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "handshake_server.hpp"
#include "mtproto/crypto/bignum.hpp"
#include "mtproto/crypto/dh.hpp"
#include "mtproto/handshake/create_auth_key.hpp"
#include "mtproto/handshake/error.hpp"
#include "mtproto/handshake/plain_message.hpp"

namespace mtproto::handshake {
namespace {

namespace asio = boost::asio;
using fake_dc::HandshakeFault;
using fake_dc::HandshakeResponderOptions;
using test::HandshakeServer;
using transport::Framing;

constexpr int kDcId = 2;

const crypto::RsaPrivateKey& server_key() {
  static const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::generate();
  return key;
}

struct Outcome {
  std::optional<AuthKeyResult> client;
  std::string client_error;
  std::vector<fake_dc::HandshakeResult> server_results;
  std::vector<int> server_dh_attempts;
  std::vector<std::string> server_errors;
};

// One handshake of our client with a HandshakeServer on 127.0.0.1, both on one io_context.
Outcome run_handshake(Framing framing, HandshakeResponderOptions server_options,
                      HandshakeOptions client_options = {}, int client_dc = kDcId) {
  asio::io_context io;
  HandshakeServer server(io, {server_key()}, kDcId, std::move(server_options));
  Outcome outcome;
  auto client = [&]() -> asio::awaitable<void> {
    try {
      auto connection = co_await transport::Connection::connect("127.0.0.1", server.port(), framing,
                                                                std::chrono::seconds(5));
      std::vector<crypto::RsaPublicKey> keys = {server_key().public_key()};
      outcome.client = co_await create_auth_key(connection, std::move(keys), client_dc,
                                                std::move(client_options));
    } catch (const std::exception& error) {
      outcome.client_error = error.what();
    }
    server.stop();
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  outcome.server_results = server.results;
  outcome.server_dh_attempts = server.dh_attempts;
  outcome.server_errors = server.errors;
  return outcome;
}

std::int64_t seconds_of(std::chrono::seconds s) {
  return static_cast<std::int64_t>(s.count());
}

struct KeyCase {
  const char* name;
  Framing framing;
  bool force_retry;
  std::chrono::seconds clock_skew;
};

class CreateAuthKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CreateAuthKey, BothSidesHoldTheSameKeyAndSalt) {
  const KeyCase& c = GetParam();
  HandshakeResponderOptions options;
  options.force_retry_once = c.force_retry;
  options.clock_skew = c.clock_skew;
  Outcome outcome = run_handshake(c.framing, options);

  ASSERT_TRUE(outcome.client) << outcome.client_error;
  ASSERT_EQ(outcome.server_results.size(), 1u) << ::testing::PrintToString(outcome.server_errors);
  const fake_dc::HandshakeResult& server = outcome.server_results[0];
  EXPECT_EQ(outcome.client->auth_key.bytes(), server.auth_key);
  EXPECT_EQ(outcome.client->server_salt, server.server_salt);
  EXPECT_EQ(outcome.server_dh_attempts[0], c.force_retry ? 2 : 1);
  // Whole seconds on both sides: the offset may be off by one.
  EXPECT_LE(std::abs(seconds_of(outcome.client->time_offset) - seconds_of(c.clock_skew)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, CreateAuthKey,
    ::testing::Values(
        KeyCase{"Intermediate", Framing::intermediate, false, {}},
        KeyCase{"Full", Framing::full, false, {}},
        KeyCase{"RetryOnce", Framing::intermediate, true, {}},
        KeyCase{"ServerClockAheadOneHour", Framing::full, false, std::chrono::hours(1)},
        KeyCase{"ServerClockBehindOneDay", Framing::intermediate, true, -std::chrono::hours(24)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct FaultCase {
  const char* name;
  HandshakeFault fault;
  const char* expected_error;
};

class BadServerAnswer : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BadServerAnswer, IsRejectedWithoutAKey) {
  const FaultCase& c = GetParam();
  HandshakeResponderOptions options;
  options.fault = c.fault;
  Outcome outcome = run_handshake(Framing::intermediate, options);

  EXPECT_FALSE(outcome.client);
  EXPECT_NE(outcome.client_error.find(c.expected_error), std::string::npos) << outcome.client_error;
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BadServerAnswer,
    ::testing::Values(
        FaultCase{"WrongNonce", HandshakeFault::wrong_nonce, "resPQ carries a wrong nonce"},
        FaultCase{"UnknownFingerprint", HandshakeFault::unknown_fingerprint, "no RSA key we trust"},
        FaultCase{"PqNotASemiprime", HandshakeFault::bad_pq, "resPQ: "},
        FaultCase{"WrongServerNonce", HandshakeFault::wrong_server_nonce,
                  "server_DH_params_ok carries a wrong server_nonce"},
        FaultCase{"WrongAnswerHash", HandshakeFault::wrong_answer_hash,
                  "SHA1 of server_DH_inner_data does not match"},
        FaultCase{"CompositeDhPrime", HandshakeFault::bad_dh_prime, "dh_prime is not prime"},
        FaultCase{"GaAboveSafeRange", HandshakeFault::g_a_out_of_range,
                  "DH public value is outside"},
        FaultCase{"DhParamsFail", HandshakeFault::dh_params_fail, "server_DH_params_fail"},
        FaultCase{"WrongNewNonceHash", HandshakeFault::wrong_new_nonce_hash,
                  "dh_gen_ok carries a wrong new_nonce_hash1"},
        FaultCase{"DhGenFail", HandshakeFault::dh_gen_fail, "refused the key exchange"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CreateAuthKeyLimits, RetriesBeyondTheLimitAreRefused) {
  HandshakeResponderOptions options;
  options.force_retry_once = true;
  HandshakeOptions client;
  client.client.max_dh_retries = 0;
  Outcome outcome = run_handshake(Framing::full, options, client);
  EXPECT_FALSE(outcome.client);
  EXPECT_NE(outcome.client_error.find("retry the DH exchange more than 0 times"), std::string::npos)
      << outcome.client_error;
}

TEST(CreateAuthKeyLimits, WrongDataCentreIsRefusedByTheServer) {
  Outcome outcome = run_handshake(Framing::intermediate, {}, {}, kDcId + 1);
  EXPECT_FALSE(outcome.client);
  ASSERT_EQ(outcome.server_errors.size(), 1u);
  EXPECT_NE(outcome.server_errors[0].find("names data centre 3"), std::string::npos)
      << outcome.server_errors[0];
}

TEST(CreateAuthKeyLimits, SilentServerTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});  // accepts, never answers
  std::string error;
  auto client = [&]() -> asio::awaitable<void> {
    auto connection =
        co_await transport::Connection::connect("127.0.0.1", acceptor.local_endpoint().port(),
                                                Framing::intermediate, std::chrono::seconds(5));
    HandshakeOptions options;
    options.timeout = std::chrono::milliseconds(200);
    std::vector<crypto::RsaPublicKey> keys = {server_key().public_key()};
    try {
      co_await create_auth_key(connection, std::move(keys), kDcId, options);
    } catch (const HandshakeError& e) {
      error = e.what();
    }
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  EXPECT_NE(error.find("within 200 ms"), std::string::npos) << error;
}

// About one key in 256 has a leading zero byte; a and b are picked so that g^ab has one.
TEST(CreateAuthKeyInMemory, ShortDhResultIsLeftPaddedOnBothSides) {
  const crypto::Bytes a = {0x01, 0x00, 0x01};
  const crypto::Bytes b = {0x14, 0x2e};
  HandshakeResponderOptions server_options;
  server_options.dh_secret = a;
  fake_dc::HandshakeResponder server({server_key()}, kDcId, server_options);
  ClientHandshakeOptions client_options;
  client_options.make_dh_key_pair = [&](std::int32_t g, crypto::ByteView prime) {
    return crypto::dh_key_pair_from_secret(g, prime, b);
  };
  ClientHandshake client({server_key().public_key()}, kDcId, client_options);

  std::optional<crypto::Bytes> request = client.start();
  while (request) request = client.on_answer(server.on_message(*request));

  const crypto::BigNum g_ab =
      crypto::mod_exp(crypto::BigNum::from_word(3), crypto::BigNum::from_word(0x10001 * 0x142e),
                      crypto::BigNum::from_bytes(crypto::telegram_dh_prime()));
  ASSERT_EQ(g_ab.to_bytes().size(), 255u);
  ASSERT_TRUE(server.result());
  EXPECT_EQ(client.result().auth_key.bytes(), server.result()->auth_key);
  EXPECT_EQ(client.result().auth_key.bytes()[0], 0);
  EXPECT_TRUE(std::equal(client.result().auth_key.bytes().begin() + 1,
                         client.result().auth_key.bytes().end(), g_ab.to_bytes().begin()));
}

TEST(PlainMessage, RoundTripsAndRejectsBadEnvelopes) {
  const crypto::Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  const crypto::Bytes packet = encode_plain_message(0x51e57ac91e83c801, data);
  const PlainMessage message = decode_plain_message(packet);
  EXPECT_EQ(message.message_id, 0x51e57ac91e83c801);
  EXPECT_TRUE(std::equal(message.data.begin(), message.data.end(), data.begin(), data.end()));

  struct BadCase {
    const char* name;
    std::function<void(crypto::Bytes&)> spoil;
  };
  const BadCase cases[] = {
      {"shorter than the header", [](crypto::Bytes& p) { p.resize(19); }},
      {"auth_key_id set", [](crypto::Bytes& p) { p[3] = 1; }},
      {"message_id zero", [](crypto::Bytes& p) { std::fill(p.begin() + 8, p.begin() + 16, 0); }},
      {"length past the end", [](crypto::Bytes& p) { p[16] = 12; }},
      {"length short of the end", [](crypto::Bytes& p) { p[16] = 4; }},
      {"length not a multiple of 4", [](crypto::Bytes& p) { p.push_back(0), p[16] = 9; }},
  };
  for (const BadCase& c : cases) {
    crypto::Bytes spoilt = packet;
    c.spoil(spoilt);
    EXPECT_THROW(decode_plain_message(spoilt), HandshakeError) << c.name;
  }
  EXPECT_THROW(decode_plain_message(encode_plain_message(1, crypto::Bytes(64)), 60),
               HandshakeError);
}

}  // namespace
}  // namespace mtproto::handshake
