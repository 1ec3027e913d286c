// The sender and the encrypted session against the fake data centre over real loopback TCP:
// calls in flight, containers, acks, salt and time correction, a server that duplicates,
// reorders, packs and gzips its answers, a connection dropped mid-call, cancellation,
// rpc_error, updates, keep-alive pings, and a key made by the real handshake.
#include "mtproto/sender/sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

#include "mtproto/crypto/random.hpp"
#include "mtproto/handshake/create_auth_key.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tests/fake_dc/fake_dc.hpp"
#include "mtproto/tl/generated/api.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/transport/error.hpp"

namespace mtproto::sender {
namespace {

namespace asio = boost::asio;
namespace api = tl::api;
namespace mt = tl::mt;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

const crypto::RsaPrivateKey& server_rsa_key() {
  static const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::generate();
  return key;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Waits until `condition` holds; fails the test after `limit`.
awaitable<void> wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = 5s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("condition not met");
    co_await sleep_for(5ms);
  }
}

// help.getAppUpdate answers with its `source` as the version: each call gets its own answer.
fake_dc::Reply echo_source(const fake_dc::Request& request) {
  auto call = tl::decode_as<api::help_getAppUpdate>(request.body);
  api::help_appUpdate update;
  update.version = call->source;
  update.text = "update";
  return fake_dc::Reply::with(update);
}

api::help_getAppUpdate app_update_request(const std::string& source) {
  api::help_getAppUpdate request;
  request.source = source;
  return request;
}

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    options.api_id = 12345;
    options.identity = {"Test 64-bit", "1.0", "0.0.1", "en-GB", "de-DE"};
    dc.set_handler(api::help_getAppUpdate::ID, echo_source);
  }

  awaitable<transport::Connection> connect() {
    co_return co_await transport::Connection::connect("127.0.0.1", dc.port(),
                                                      transport::Framing::intermediate, 5s);
  }

  void start(transport::Connection connection) {
    ++runs;
    run_finished = false;
    asio::co_spawn(io, sender->run(std::move(connection)), [this](std::exception_ptr error) {
      run_error = error;
      run_finished = true;
    });
  }

  // Runs `body` with a sender connected to the fake data centre (with a preset key unless
  // `keys` were given); stops both afterwards.
  void run(std::function<awaitable<void>()> body, bool preset_key = true) {
    if (preset_key) dc.add_auth_key(key, salt);
    asio::co_spawn(io, dc.serve(), asio::detached);
    std::exception_ptr body_error;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          if (preset_key) {
            sender = std::make_unique<Sender>(io.get_executor(),
                                              SessionKeys{key, salt, clock_offset}, options);
            start(co_await connect());
          }
          co_await body();
        },
        [&](std::exception_ptr error) {
          body_error = error;
          done = true;
          if (sender) sender->stop();
          dc.stop();
        });
    io.run_for(30s);
    ASSERT_TRUE(done) << "the test did not finish in time";
    if (body_error) std::rethrow_exception(body_error);
  }

  asio::io_context io;
  fake_dc::FakeDc dc{io.get_executor(), fake_dc::FakeDcOptions{2, {server_rsa_key()}, {}, 0}};
  crypto::AuthKey key{crypto::random_array<256>()};
  std::int64_t salt = static_cast<std::int64_t>(crypto::random_u64());
  SenderOptions options;
  // What the sender knows of the server's clock: empty for a key restored from storage.
  std::optional<std::int64_t> clock_offset = 0;
  std::unique_ptr<Sender> sender;
  std::exception_ptr run_error;
  bool run_finished = false;
  int runs = 0;
};

TEST_F(SenderTest, AnswersPingAndApiCallsWrappingTheFirstOfEachConnection) {
  run([&]() -> awaitable<void> {
    mt::ping ping;
    ping.ping_id = 77;
    const auto pong = co_await sender->invoke(ping);
    EXPECT_EQ(tl::as<mt::pong>(pong)->ping_id, 77);

    const auto nearest = co_await sender->invoke(api::help_getNearestDc{});
    EXPECT_EQ(tl::as<api::nearestDc>(nearest)->this_dc, 2);
    const auto config = co_await sender->invoke(api::help_getConfig{});
    const auto& options_of_dc = tl::as<api::config>(config)->dc_options;
    EXPECT_EQ(options_of_dc.size(), 1u);
    if (!options_of_dc.empty()) {
      EXPECT_EQ(tl::as<api::dcOption>(options_of_dc[0])->port, dc.port());
    }

    // A new connection is introduced again.
    dc.drop_connections();
    co_await wait_until([&] { return !sender->running(); });
    start(co_await connect());
    co_await sender->invoke(api::help_getNearestDc{});
  });

  const auto& inits = dc.records().init_connections;
  ASSERT_EQ(inits.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(inits[i].connection, i + 1);
    EXPECT_EQ(inits[i].layer, 223);
    EXPECT_EQ(inits[i].api_id, 12345);
    EXPECT_EQ(inits[i].device_model, "Test 64-bit");
    EXPECT_EQ(inits[i].system_version, "1.0");
    EXPECT_EQ(inits[i].app_version, "0.0.1");
    EXPECT_EQ(inits[i].system_lang_code, "en-GB");
    EXPECT_EQ(inits[i].lang_pack, "");
    EXPECT_EQ(inits[i].lang_code, "de-DE");
  }
  EXPECT_EQ(dc.records().requests,
            (std::vector<std::uint32_t>{api::help_getNearestDc::ID, api::help_getConfig::ID,
                                        api::help_getNearestDc::ID}));
  EXPECT_EQ(dc.records().service_requests, std::vector<std::uint32_t>{mt::ping::ID});
}

// Many calls in flight at once, against each way of delivering the answers.
struct DeliveryCase {
  const char* name;
  std::function<void(fake_dc::Faults&)> apply;
};

class SenderDeliveryTest : public SenderTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(SenderDeliveryTest, ManyCallsInFlightEachGetTheirOwnAnswer) {
  GetParam().apply(dc.faults());
  constexpr int kCalls = 12;
  std::map<int, std::string> answers;
  run([&]() -> awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> awaitable<void> {
            auto update = co_await sender->invoke(app_update_request("v" + std::to_string(i)));
            answers[i] = tl::as<api::help_appUpdate>(update)->version;
          },
          asio::detached);
    }
    co_await wait_until([&] { return answers.size() == kCalls; });
  });
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], "v" + std::to_string(i));
  EXPECT_GE(dc.records().containers_received, 1) << "calls in flight go out together";
  EXPECT_EQ(dc.records().requests.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(sender->calls_waiting(), 0u);
  if (dc.faults().duplicate_replies) {
    EXPECT_GE(sender->session().stats().ignored_duplicates, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SenderDeliveryTest,
    ::testing::Values(
        DeliveryCase{"plain", [](fake_dc::Faults&) {}},
        DeliveryCase{"out_of_order", [](fake_dc::Faults& f) { f.out_of_order_replies = true; }},
        DeliveryCase{"duplicated", [](fake_dc::Faults& f) { f.duplicate_replies = true; }},
        DeliveryCase{"in_containers", [](fake_dc::Faults& f) { f.answers_in_containers = true; }},
        DeliveryCase{"gzip_packed", [](fake_dc::Faults& f) { f.gzip_answers = true; }},
        DeliveryCase{"all_at_once",
                     [](fake_dc::Faults& f) {
                       f.out_of_order_replies = f.duplicate_replies = true;
                       f.answers_in_containers = f.gzip_answers = true;
                     }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SenderTest, TakesTheNewSaltAndSendsTheRequestAgain) {
  dc.faults().wrong_salt_first = true;
  run([&]() -> awaitable<void> {
    const auto update = co_await sender->invoke(app_update_request("x"));
    EXPECT_EQ(tl::as<api::help_appUpdate>(update)->version, "x");
  });
  EXPECT_EQ(dc.records().bad_server_salts, 1);
  EXPECT_EQ(sender->session().server_salt(), dc.salt_of(key.id()));
  EXPECT_NE(sender->session().server_salt(), salt);
  EXPECT_EQ(dc.records().requests.size(), 1u) << "the refused request was not executed";
  // The resent request was still the connection's first: it is wrapped.
  EXPECT_EQ(dc.records().init_connections.size(), 1u);
}

// A server whose clock is an hour ahead (msg_id too low, 16) or behind (too high, 17).
class SenderClockTest : public SenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenderClockTest, CorrectsTheClockFromTheNotificationAndSendsAgain) {
  dc.faults().clock_skew = std::chrono::seconds(GetParam());
  run([&]() -> awaitable<void> {
    co_await sender->invoke(api::help_getNearestDc{});
    co_await sender->invoke(api::help_getNearestDc{});
  });
  EXPECT_EQ(dc.records().bad_time_notices, 1);
  EXPECT_EQ(sender->session().stats().time_corrections, 1u);
  const double offset_s = static_cast<double>(sender->session().time_offset_ns()) / 1e9;
  EXPECT_NEAR(offset_s, GetParam(), 2.0);
  EXPECT_EQ(dc.records().requests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Skew, SenderClockTest, ::testing::Values(3600, -3600));

TEST_F(SenderTest, AcknowledgesEveryContentMessageOfTheServer) {
  options.ack_delay = 20ms;
  run([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await sender->invoke(api::help_getNearestDc{});
    dc.push_update(api::updatesTooLong{});
    co_await sender->next_update();
    co_await wait_until([&] {
      const auto& r = dc.records();
      return std::includes(r.acked.begin(), r.acked.end(), r.content_sent.begin(),
                           r.content_sent.end());
    });
  });
  // new_session_created, three answers and the update.
  EXPECT_EQ(dc.records().content_sent.size(), 5u);
  EXPECT_EQ(dc.records().new_sessions, 1);
  EXPECT_NE(sender->session().first_server_msg_id(), 0);
}

TEST_F(SenderTest, DroppedConnectionFailsTheCallsInFlight) {
  dc.faults().drop_connection_on = api::help_getConfig::ID;
  dc.set_handler(api::help_getNearestDc::ID, [](const fake_dc::Request&) {
    return fake_dc::Reply::with(api::nearestDc{}).after(300ms);
  });
  int disconnects = 0;
  options.on_disconnect = [&](std::exception_ptr) { ++disconnects; };
  std::vector<std::string> errors;
  run([&]() -> awaitable<void> {
    auto expect_lost = [&](auto request) -> awaitable<void> {
      try {
        co_await sender->invoke(request);
        ADD_FAILURE() << "the call should have failed";
      } catch (const SenderError& e) {
        EXPECT_EQ(e.kind(), SenderError::Kind::connection_lost);
        errors.push_back(e.what());
      }
    };
    co_await (expect_lost(api::help_getNearestDc{}) && expect_lost(api::help_getConfig{}));
    try {
      co_await sender->invoke(api::help_getNearestDc{});
      ADD_FAILURE() << "no connection runs";
    } catch (const SenderError& e) {
      EXPECT_EQ(e.kind(), SenderError::Kind::not_connected);
    }
  });
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("connection to the server lost: ", 0), 0u) << errors[0];
  EXPECT_EQ(disconnects, 1);
  ASSERT_TRUE(run_error);
  EXPECT_THROW(std::rethrow_exception(run_error), transport::TransportError);
}

TEST_F(SenderTest, CountsWhatEachConnectionCarried) {
  run([&]() -> awaitable<void> {
    const std::function<bool()> ended = [&] { return run_finished; };
    const std::function<bool()> running = [&] { return sender->running(); };
    co_await sender->invoke(app_update_request("a"));
    EXPECT_GE(sender->traffic().packets_sent, 1u);
    EXPECT_GE(sender->traffic().packets_received, 1u);
    dc.drop_connections();
    co_await wait_until(ended);
    EXPECT_GE(sender->traffic().packets_received, 1u);  // kept after the connection ended

    // A fresh connection whose first packet the server answers with -404: sent, nothing heard.
    dc.faults().not_found_on_first_packet = 1;
    transport::Connection fresh = co_await connect();
    start(std::move(fresh));
    co_await wait_until(running);
    EXPECT_EQ(sender->traffic().packets_sent, 0u);
    EXPECT_EQ(sender->traffic().packets_received, 0u);
    try {
      co_await sender->invoke(app_update_request("b"));
      ADD_FAILURE() << "the call should have been lost";
    } catch (const SenderError& e) {
      EXPECT_EQ(e.kind(), SenderError::Kind::connection_lost);
    }
    co_await wait_until(ended);
    EXPECT_EQ(sender->traffic().packets_sent, 1u);
    EXPECT_EQ(sender->traffic().packets_received, 0u);
  });
  ASSERT_TRUE(run_error);
  try {
    std::rethrow_exception(run_error);
  } catch (const transport::TransportError& e) {
    EXPECT_EQ(e.code(), -404);
  }
}

TEST_F(SenderTest, CancelledCallIsForgottenAndItsLateAnswerDropped) {
  dc.set_handler(api::help_getNearestDc::ID, [](const fake_dc::Request&) {
    return fake_dc::Reply::with(api::nearestDc{}).after(300ms);
  });
  dc.set_handler(api::help_getConfig::ID,
                 [](const fake_dc::Request&) { return fake_dc::Reply::no_answer(); });
  run([&]() -> awaitable<void> {
    for (auto cancel_after : {0ms, 30ms}) {
      asio::steady_timer timer(io, cancel_after);
      auto outcome =
          co_await (sender->invoke(api::help_getNearestDc{}) || timer.async_wait(use_awaitable));
      EXPECT_EQ(outcome.index(), 1u);
      EXPECT_EQ(sender->calls_waiting(), 0u);
    }
    asio::steady_timer timer(io, 30ms);
    co_await (sender->invoke(api::help_getConfig{}) || timer.async_wait(use_awaitable));
    EXPECT_EQ(sender->calls_waiting(), 0u);

    // The late answers arrive and match nothing; the sender carries on.
    co_await wait_until([&] { return sender->dropped_answers() >= 1; });
    const auto update = co_await sender->invoke(app_update_request("after"));
    EXPECT_EQ(tl::as<api::help_appUpdate>(update)->version, "after");
  });
}

TEST_F(SenderTest, RpcErrorCarriesCodeNameAndNumber) {
  dc.set_handler(api::help_getConfig::ID, [](const fake_dc::Request&) {
    return fake_dc::Reply::error(420, "FLOOD_WAIT_30");
  });
  dc.faults().gzip_answers = true;
  run([&]() -> awaitable<void> {
    try {
      co_await sender->invoke(api::help_getConfig{});
      ADD_FAILURE() << "expected an RpcError";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, 420);
      EXPECT_EQ(e.name, "FLOOD_WAIT");
      EXPECT_EQ(e.value, 30);
    }
    // Unknown methods are refused the same way.
    try {
      co_await sender->invoke(api::help_getCdnConfig{});
      ADD_FAILURE() << "expected an RpcError";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, 400);
    }
  });
}

TEST_F(SenderTest, UpdatesGoToABoundedQueue) {
  options.max_updates = 2;
  run([&]() -> awaitable<void> {
    co_await sender->invoke(api::help_getNearestDc{});
    std::vector<crypto::Bytes> dropped;
    sender->updates().set_drop_handler([&](crypto::Bytes update) { dropped.push_back(update); });
    for (int i = 0; i < 3; ++i) dc.push_update(api::updatesTooLong{});
    // The pushes travel ahead of the answer to a later request: once it is in, all three came.
    co_await sender->invoke(api::help_getNearestDc{});
    EXPECT_EQ(sender->updates().size(), 2u);
    EXPECT_EQ(dropped.size(), 1u) << "the oldest made room and was reported";
    for (const crypto::Bytes& update : dropped) {
      EXPECT_TRUE(tl::is<api::updatesTooLong>(*tl::decode(update)));
    }
    for (int i = 0; i < 2; ++i) {
      const crypto::Bytes update = co_await sender->next_update();
      EXPECT_TRUE(tl::is<api::updatesTooLong>(*tl::decode(update)));
    }
    EXPECT_EQ(sender->updates().size(), 0u);
  });
}

TEST_F(SenderTest, SendsKeepAlivePings) {
  options.ping_interval = 30ms;
  run([&]() -> awaitable<void> {
    co_await wait_until([&] { return dc.records().service_requests.size() >= 2; });
  });
  for (std::uint32_t id : dc.records().service_requests) {
    EXPECT_EQ(id, mt::ping_delay_disconnect::ID);
  }
  EXPECT_EQ(dc.records().last_disconnect_delay, 75);
  EXPECT_FALSE(run_error) << "the pongs arrived in time";
}

TEST_F(SenderTest, WorksWithAKeyFromTheHandshake) {
  run(
      [&]() -> awaitable<void> {
        transport::Connection connection = co_await connect();
        std::vector<crypto::RsaPublicKey> trusted;
        trusted.push_back(server_rsa_key().public_key());
        const handshake::AuthKeyResult made =
            co_await handshake::create_auth_key(connection, std::move(trusted), 2);
        const std::int64_t offset =
            std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_offset).count();
        sender = std::make_unique<Sender>(
            io.get_executor(), SessionKeys{made.auth_key, made.server_salt, offset}, options);
        start(std::move(connection));
        mt::ping ping;
        ping.ping_id = 5;
        EXPECT_EQ(tl::as<mt::pong>(co_await sender->invoke(ping))->ping_id, 5);
        co_await sender->invoke(api::help_getNearestDc{});
      },
      false);
  EXPECT_EQ(dc.records().init_connections.size(), 1u);
}

// The server accepts our ids up to 300 s in the past and says nothing: a client whose clock is
// behind must learn the server's time from the server's own messages instead of dropping them
// as "from the future". A restored key starts without any offset; a clock that steps back
// during the run loses the offset it had.
struct SlowClockCase {
  const char* name;
  int server_ahead_s;
  bool restored_key;  // no offset known at the start
};

class SenderSlowClockTest : public SenderTest,
                            public ::testing::WithParamInterface<SlowClockCase> {};

TEST_P(SenderSlowClockTest, CallsCompleteAndTheClockFollowsTheServer) {
  const SlowClockCase& c = GetParam();
  options.call_timeout = 3s;
  if (c.restored_key) {
    clock_offset.reset();
    dc.faults().clock_skew = std::chrono::seconds(c.server_ahead_s);
  }
  run([&]() -> awaitable<void> {
    co_await sender->invoke(api::help_getNearestDc{});
    if (!c.restored_key) dc.faults().clock_skew = std::chrono::seconds(c.server_ahead_s);
    co_await sender->invoke(api::help_getNearestDc{});
    co_await sender->invoke(app_update_request("after"));
  });
  EXPECT_EQ(dc.records().bad_time_notices, 0) << "the server accepted every id";
  EXPECT_EQ(dc.records().requests.size(), 3u);
  const double offset_s = static_cast<double>(sender->session().time_offset_ns()) / 1e9;
  EXPECT_NEAR(offset_s, c.server_ahead_s, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderSlowClockTest,
                         ::testing::Values(SlowClockCase{"restored_key_100s_behind", 100, true},
                                           SlowClockCase{"restored_key_290s_behind", 290, true},
                                           SlowClockCase{"restored_key_20s_ahead", -20, true},
                                           SlowClockCase{"stepped_back_120s", 120, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SenderTest, DestroySessionAndDestroyAuthKeyComplete) {
  options.call_timeout = 3s;
  run([&]() -> awaitable<void> {
    co_await sender->invoke(api::help_getNearestDc{});
    // A second session of the same key, on its own connection.
    Sender other(io.get_executor(), SessionKeys{key, salt, 0}, options);
    asio::co_spawn(io, other.run(co_await connect()), asio::detached);
    co_await other.invoke(api::help_getNearestDc{});

    mt::destroy_session destroy;
    destroy.session_id = other.session().session_id();
    auto answer = co_await sender->invoke(destroy);
    const auto* ok = tl::as<mt::destroy_session_ok>(answer);
    EXPECT_TRUE(ok != nullptr && ok->session_id == destroy.session_id);
    destroy.session_id = 12345;  // a session the server never saw
    answer = co_await sender->invoke(destroy);
    const auto* none = tl::as<mt::destroy_session_none>(answer);
    EXPECT_TRUE(none != nullptr && none->session_id == 12345);

    const auto destroyed = co_await sender->invoke(mt::destroy_auth_key{});
    EXPECT_TRUE(tl::is<mt::destroy_auth_key_ok>(*destroyed));
  });
  EXPECT_EQ(sender->dropped_answers(), 0u);
}

// future_salts comes bare, matched by msg_id: 1 to 64 windows from the server's now on, one
// after another, each naming a salt the server takes.
TEST_F(SenderTest, FutureSaltsComeBareWithConsecutiveWindows) {
  run([&]() -> awaitable<void> {
    for (const auto& [asked, expected] : {std::pair{3, 3}, {0, 1}, {100, 64}}) {
      mt::get_future_salts get;
      get.num = asked;
      const auto answer = co_await sender->invoke(get);
      const auto* salts = tl::as<mt::future_salts>(answer);
      EXPECT_TRUE(salts != nullptr);
      if (salts == nullptr) continue;
      EXPECT_EQ(static_cast<int>(salts->salts.size()), expected) << asked;
      EXPECT_LE(std::abs(salts->now - static_cast<std::int32_t>(std::time(nullptr))), 2);
      EXPECT_EQ(salts->salts.front().valid_since, salts->now);
      for (std::size_t i = 0; i < salts->salts.size(); ++i) {
        EXPECT_EQ(salts->salts[i].salt, salt);
        EXPECT_GT(salts->salts[i].valid_until, salts->salts[i].valid_since);
        if (i > 0) {
          EXPECT_EQ(salts->salts[i].valid_since, salts->salts[i - 1].valid_until);
        }
      }
    }
  });
  EXPECT_EQ(sender->dropped_answers(), 0u);
}

TEST_F(SenderTest, EveryCallEndsAtItsDeadline) {
  dc.set_handler(api::help_getConfig::ID,
                 [](const fake_dc::Request&) { return fake_dc::Reply::no_answer(); });
  options.call_timeout = 150ms;
  run([&]() -> awaitable<void> {
    for (std::optional<std::chrono::milliseconds> deadline :
         {std::optional<std::chrono::milliseconds>(50ms),
          std::optional<std::chrono::milliseconds>()}) {
      const auto started = std::chrono::steady_clock::now();
      try {
        co_await sender->invoke(api::help_getConfig{}, deadline);
        ADD_FAILURE() << "the call should have timed out";
      } catch (const SenderError& e) {
        EXPECT_EQ(e.kind(), SenderError::Kind::timeout);
        EXPECT_NE(std::string(e.what()).find("help.getConfig"), std::string::npos) << e.what();
      }
      EXPECT_GE(std::chrono::steady_clock::now() - started, deadline.value_or(150ms));
      EXPECT_EQ(sender->calls_waiting(), 0u);
    }
    // The connection carries on.
    co_await sender->invoke(api::help_getNearestDc{});
  });
}

// The Sender may die whatever its coroutines are doing: after stop() while run() is still
// winding down, or while running with a call and an update wait pending.
class SenderLifetimeTest : public SenderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SenderLifetimeTest, DestroyingTheSenderIsSafeWhateverRunIsDoing) {
  const bool stop_first = GetParam();
  dc.set_handler(api::help_getNearestDc::ID, [](const fake_dc::Request&) {
    return fake_dc::Reply::with(api::nearestDc{}).after(200ms);
  });
  std::vector<std::string> outcomes;
  run([&]() -> awaitable<void> {
    auto record = [&](auto call) -> awaitable<void> {
      try {
        co_await std::move(call);
        outcomes.push_back("done");
      } catch (const SenderError& e) {
        outcomes.push_back(e.what());
      }
    };
    asio::co_spawn(io, record(sender->invoke(api::help_getNearestDc{})), asio::detached);
    asio::co_spawn(io, record(sender->next_update()), asio::detached);
    co_await wait_until([&] { return dc.records().requests.size() == 1; });
    if (stop_first) sender->stop();
    sender.reset();
    co_await wait_until([&] { return run_finished && outcomes.size() == 2; });
  });
  EXPECT_FALSE(run_error) << "run() ends as after stop()";
  ASSERT_EQ(outcomes.size(), 2u);
  for (const std::string& outcome : outcomes) EXPECT_NE(outcome, "done");
}

INSTANTIATE_TEST_SUITE_P(Order, SenderLifetimeTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "stop_then_destroy" : "destroy"; });

}  // namespace
}  // namespace mtproto::sender
