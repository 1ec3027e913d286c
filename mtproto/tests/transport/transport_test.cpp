// The TCP transport on real loopback sockets: both framings end to end (also with Telethon's
// connections as the client), and every way a peer can break the framing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>

#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/transport/connection.hpp"

namespace mtproto::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Kind = TransportError::Kind;
using namespace std::chrono_literals;

// Ample for a loopback connect; the test that expects a timeout passes a shorter limit.
constexpr auto kTimeout = 5000ms;

// A listener on 127.0.0.1 and the io_context that runs both ends of a test.
struct Loopback {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Queues a coroutine that starts only once io.run() is called. An exception that leaves it is
  // kept in the returned future and thrown again by get(), so the tests call get() after run()
  // even when there is no result. The lambdas capture by reference, so what they capture must
  // outlive run().
  template <typename F>
  auto spawn(F&& coroutine) {
    return asio::co_spawn(io, std::forward<F>(coroutine), asio::use_future);
  }
};

// Frames built by hand, independently of FrameEncoder.
Bytes intermediate_frame(ByteView payload) {
  // The length prefix counts the payload alone: 64 bytes make a 68-byte frame that starts with 64.
  Bytes frame(4);
  crypto::store_le32(frame.data(), static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Lays out length, sequence number, payload and CRC32. The length counts the whole frame, its own
// four bytes included, so a 64-byte payload is announced as 76.
Bytes full_frame(std::uint32_t seqno, ByteView payload, bool break_crc = false) {
  Bytes frame(8);
  crypto::store_le32(frame.data(), static_cast<std::uint32_t>(payload.size() + 12));
  crypto::store_le32(frame.data() + 4, seqno);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Taken before the frame grows by its last four bytes, since the checksum covers the length,
  // sequence number and payload but not itself.
  auto crc = static_cast<std::uint32_t>(crc32(0, frame.data(), static_cast<uInt>(frame.size())));
  frame.resize(frame.size() + 4);
  crypto::store_le32(frame.data() + frame.size() - 4, crc ^ (break_crc ? 1u : 0u));
  return frame;
}

// Write errors are ignored: the client may rightly hang up before reading everything.
awaitable<void> write_raw(tcp::socket& socket, ByteView bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::as_tuple(use_awaitable));
}

// Runs `client` against a server that writes `bytes` on the accepted socket and closes it.
// Returns the TransportError the client's receive() ended with.
TransportError receive_error(Framing framing, Bytes bytes, std::size_t max_payload = 1 << 20) {
  // The bytes need not hold an error themselves: the server's socket closes when its coroutine
  // returns, so receive() fails at the latest on the end of the stream.
  Loopback net;
  auto server = net.spawn([&]() -> awaitable<void> {
    tcp::socket socket = co_await net.acceptor.async_accept(use_awaitable);
    std::uint8_t marker[4];
    // An intermediate client opens with a four-byte marker. It is read here because closing a TCP
    // socket with unread input can reset the connection, and the client could then lose frame
    // bytes still on their way.
    if (framing == Framing::intermediate) {
      co_await asio::async_read(socket, asio::buffer(marker), use_awaitable);
    }
    co_await write_raw(socket, bytes);
  });
  auto client = net.spawn([&]() -> awaitable<std::optional<TransportError>> {
    Connection connection =
        co_await Connection::connect("127.0.0.1", net.port(), framing, kTimeout, max_payload);
    try {
      // Valid frames are dropped until one fails, so a case may put good frames ahead of the
      // broken one. The loop ends only by an exception.
      for (;;) co_await connection.receive();
    } catch (const TransportError& error) {
      // A broken or ended stream must leave the connection closed; only a server_error may leave
      // it open.
      EXPECT_FALSE(connection.is_open() && error.kind() != Kind::server_error);
      co_return error;
    }
  });
  net.io.run();
  server.get();
  return client.get().value();
}

TEST(Transport, CarriesPayloadsBothWaysInBothFramings) {
  for (Framing framing : {Framing::intermediate, Framing::full}) {
    Loopback net;
    // (A 4-byte payload would read as a transport error code; MTProto never sends one.)
    const std::vector<Bytes> payloads = {Bytes{}, crypto::random_bytes(8),
                                         crypto::random_bytes(1000), crypto::random_bytes(3 << 20)};
    // The server is not told the framing: accept() works it out from the client's first bytes, and
    // the value returned here is compared with the client's choice below.
    auto server = net.spawn([&]() -> awaitable<Framing> {
      Connection connection =
          co_await Connection::accept(co_await net.acceptor.async_accept(use_awaitable));
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        Bytes payload = co_await connection.receive();
        // EXPECT rather than ASSERT, because the ASSERT macros contain a plain return statement,
        // which a coroutine cannot have.
        EXPECT_EQ(payload, payloads[i]) << i;
        co_await connection.send(Bytes(payload.rbegin(), payload.rend()));
      }
      co_return connection.framing();
    });
    auto client = net.spawn([&]() -> awaitable<void> {
      Connection connection =
          co_await Connection::connect("127.0.0.1", net.port(), framing, kTimeout);
      for (const Bytes& payload : payloads) {
        co_await connection.send(payload);
        EXPECT_EQ(co_await connection.receive(), Bytes(payload.rbegin(), payload.rend()));
      }
    });
    net.io.run();
    EXPECT_EQ(server.get(), framing) << to_string(framing);
    client.get();
  }
}

TEST(Transport, ServerSpeaksWithTelethonConnections) {
  REQUIRE_TELETHON();
  Loopback net;
  std::vector<Framing> seen;
  auto server = net.spawn([&]() -> awaitable<void> {
    // Serves exactly as many connections as the script opens, one after the other; with a larger
    // count the last accept would wait forever and run() would not return.
    for (int i = 0; i < 2; ++i) {
      Connection connection =
          co_await Connection::accept(co_await net.acceptor.async_accept(use_awaitable));
      seen.push_back(connection.framing());
      try {
        for (;;) {
          Bytes payload = co_await connection.receive();
          co_await connection.send(Bytes(payload.rbegin(), payload.rend()));
        }
      } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), Kind::closed) << error.what();
      }
    }
  });
  // run_python() blocks this thread until the script ends, so the server needs a thread of its
  // own.
  std::thread loop([&] { net.io.run(); });
  // The payload pattern repeats every 251 bytes, so swapped or shifted blocks would change the
  // reply. The order of kinds and sizes must match the expectations below.
  const std::string script = R"(
import asyncio, sys, logging, collections
from telethon.network.connection import ConnectionTcpFull, ConnectionTcpIntermediate
async def main(port):
    for kind in (ConnectionTcpFull, ConnectionTcpIntermediate):
        connection = kind('127.0.0.1', port, 2, loggers=collections.defaultdict(logging.getLogger))
        await connection.connect(timeout=5)
        for size in (4, 1000, 100000):
            payload = bytes(i % 251 for i in range(size))
            await connection.send(payload)
            reply = await asyncio.wait_for(connection.recv(), 5)
            print(kind.__name__, size, reply == payload[::-1])
        await connection.disconnect()
asyncio.run(main(int(sys.argv[1])))
)";
  crypto::test::ChildResult result =
      crypto::test::run_python(script, "", {std::to_string(net.port())});
  // The loop thread fills `seen`; joining first is what lets it be read below without a lock.
  loop.join();
  server.get();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "ConnectionTcpFull 4 True\nConnectionTcpFull 1000 True\n"
            "ConnectionTcpFull 100000 True\nConnectionTcpIntermediate 4 True\n"
            "ConnectionTcpIntermediate 1000 True\nConnectionTcpIntermediate 100000 True\n");
  EXPECT_EQ(seen, (std::vector<Framing>{Framing::full, Framing::intermediate}));
}

TEST(Transport, RefusesBrokenFrames) {
  const Bytes payload = crypto::random_bytes(64);
  // The first frame is accepted and moves the expected number to 1, so the second one, again 0, is
  // refused.
  Bytes wrong_order = full_frame(0, payload);
  Bytes second = full_frame(0, payload);  // seqno 0 again
  wrong_order.insert(wrong_order.end(), second.begin(), second.end());
  const Bytes whole = intermediate_frame(payload);
  // Large payloads go from the socket straight into their own buffer: the same checks.
  const Bytes large = crypto::random_bytes(300'000);
  Bytes large_wrong_order = full_frame(0, large);
  Bytes large_second = full_frame(0, large);
  large_wrong_order.insert(large_wrong_order.end(), large_second.begin(), large_second.end());
  const Bytes large_whole = intermediate_frame(large);
  const Bytes large_full = full_frame(0, large);
  Bytes too_short(4);
  crypto::store_le32(too_short.data(), 8);  // a full frame is at least 12 bytes

  struct Case {
    const char* name;
    Framing framing;
    Bytes bytes;
    Kind kind;
    const char* text;
  };
  // Byte counts in the texts follow from the frames: 300000 payload bytes make 300004 in
  // intermediate framing and 300012 in full, so dropping the last 2 leaves 300010 and cuts into
  // the CRC. The oversized payloads are 4 bytes above receive_error()'s default limit of 1 << 20.
  const Case cases[] = {
      {"crc", Framing::full, full_frame(0, payload, true), Kind::malformed_frame, "CRC32"},
      {"seqno", Framing::full, wrong_order, Kind::malformed_frame, "sequence number 0"},
      {"short length", Framing::full, too_short, Kind::malformed_frame, "below 12"},
      {"oversized", Framing::intermediate, intermediate_frame(Bytes((1 << 20) + 4)),
       Kind::malformed_frame, "exceeds the limit"},
      {"oversized full", Framing::full, full_frame(0, Bytes((1 << 20) + 4)), Kind::malformed_frame,
       "exceeds the limit"},
      {"cut off", Framing::intermediate, Bytes(whole.begin(), whole.begin() + 30), Kind::closed,
       "middle of a frame"},
      {"closed", Framing::full, Bytes{}, Kind::closed, "closed by the peer"},
      {"large crc", Framing::full, full_frame(0, large, true), Kind::malformed_frame, "CRC32"},
      {"large seqno", Framing::full, large_wrong_order, Kind::malformed_frame, "sequence number 0"},
      {"large cut off", Framing::intermediate,
       Bytes(large_whole.begin(), large_whole.begin() + 200'000), Kind::closed,
       "middle of a frame (200000 of 300004 bytes)"},
      {"large cut off in the crc", Framing::full, Bytes(large_full.begin(), large_full.end() - 2),
       Kind::closed, "middle of a frame (300010 of 300012 bytes)"},
  };
  for (const Case& c : cases) {
    TransportError error = receive_error(c.framing, c.bytes);
    EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
    EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos)
        << c.name << ": " << error.what();
  }
}

TEST(Transport, ReportsTheServersTransportErrorCode) {
  for (Framing framing : {Framing::intermediate, Framing::full}) {
    Loopback net;
    auto server = net.spawn([&]() -> awaitable<void> {
      Connection connection =
          co_await Connection::accept(co_await net.acceptor.async_accept(use_awaitable));
      // The request is read first, so the error goes out as an answer to it and no unread input is
      // left when the connection is destroyed.
      co_await connection.receive();
      co_await connection.send_transport_error(-404);
    });
    auto client = net.spawn([&]() -> awaitable<std::optional<TransportError>> {
      Connection connection =
          co_await Connection::connect("127.0.0.1", net.port(), framing, kTimeout);
      co_await connection.send(Bytes(20));
      try {
        co_await connection.receive();
      } catch (const TransportError& error) {
        co_return error;
      }
      throw std::runtime_error("no transport error");
    });
    net.io.run();
    server.get();
    TransportError error = client.get().value();
    EXPECT_EQ(error.kind(), Kind::server_error);
    EXPECT_EQ(error.code(), -404);
    EXPECT_NE(std::string(error.what()).find("-404"), std::string::npos) << error.what();
  }
}

TEST(Transport, CancelledReceiveKeepsTheStreamInStep) {
  // A small frame is read through the connection's buffer, a large one straight into its own.
  for (std::size_t size : {100, 300'000}) {
    Loopback net;
    const Bytes first = crypto::random_bytes(size);
    const Bytes second = crypto::random_bytes(40);
    Bytes frames = full_frame(0, first);
    // Taken before the second frame is appended, so the cut falls inside the first: at 56 of 112
    // bytes for the small payload, at 150006 of 300012 for the large.
    const std::size_t cut = frames.size() / 2;
    Bytes next = full_frame(1, second);
    frames.insert(frames.end(), next.begin(), next.end());
    // Used as a signal, not a clock: it never expires by itself, and cancel() from the client
    // completes the server's wait.
    asio::steady_timer resume(net.io, asio::steady_timer::time_point::max());

    auto server = net.spawn([&]() -> awaitable<void> {
      tcp::socket socket = co_await net.acceptor.async_accept(use_awaitable);
      co_await write_raw(socket, ByteView(frames).first(cut));  // half of the first frame
      co_await resume.async_wait(asio::as_tuple(use_awaitable));
      co_await write_raw(socket, ByteView(frames).subspan(cut));
      // The client sends nothing here, so this read ends only when it closes, which keeps the
      // server's socket open until both frames have been received.
      Bytes rest(1);
      co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(use_awaitable));
    });
    auto client = net.spawn([&]() -> awaitable<void> {
      Connection connection =
          co_await Connection::connect("127.0.0.1", net.port(), Framing::full, kTimeout);
      asio::steady_timer timer(net.io, 100ms);
      // The || operator cancels the slower side and returns a variant whose index names the
      // winner. With only half a frame sent, receive() cannot finish, so the timer wins after 100
      // ms.
      auto outcome = co_await (connection.receive() || timer.async_wait(use_awaitable));
      EXPECT_EQ(outcome.index(), 1u) << size;  // the timer won; the receive was cancelled
      // cancel() wakes only a wait that has already begun, so the server must have sent its half
      // and be waiting by now.
      resume.cancel();
      // The bytes read before the cancellation must still count: losing them would shift the
      // stream, and counting the frame twice would break the sequence check on the next one.
      EXPECT_EQ(co_await connection.receive(), first) << size;
      EXPECT_EQ(co_await connection.receive(), second) << size;
      connection.close();
    });
    net.io.run();
    client.get();
    server.get();
  }
}

TEST(Transport, ConnectFailsClearlyOrTimesOut) {
  Loopback net;
  // Nothing listens on a port that was just given back.
  std::uint16_t free_port = 0;
  {
    // Binding to port 0 yields a free port; leaving the scope closes the probe, so a connection to
    // that port is refused.
    tcp::acceptor probe(net.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    free_port = probe.local_endpoint().port();
  }
  // A listener whose backlog is full drops new connection attempts, so they hang.
  net.acceptor.listen(0);
  // The system completes this connection without an accept, and since none follows, it holds its
  // place in the queue until the test ends.
  tcp::socket filler(net.io);
  filler.connect(net.acceptor.local_endpoint());

  auto attempt = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
    // port and timeout are captured by value because they are gone when attempt() returns, before
    // the coroutine runs.
    return net.spawn([&, port, timeout]() -> awaitable<std::optional<TransportError>> {
      try {
        co_await Connection::connect("127.0.0.1", port, Framing::full, timeout);
      } catch (const TransportError& error) {
        co_return error;
      }
      throw std::runtime_error("connected");
    });
  };
  auto refused = attempt(free_port, kTimeout);
  auto hanging = attempt(net.port(), 300ms);
  net.io.run();
  TransportError refused_error = refused.get().value();
  EXPECT_EQ(refused_error.kind(), Kind::connect_failed) << refused_error.what();
  TransportError hanging_error = hanging.get().value();
  EXPECT_EQ(hanging_error.kind(), Kind::timeout) << hanging_error.what();
  EXPECT_NE(std::string(hanging_error.what()).find("timed out"), std::string::npos);
}

TEST(Transport, ServerRefusesFramingsItDoesNotSpeak) {
  // Neither opening is one that accept() takes for a framing; these four bytes must be enough for
  // it to decide.
  const Bytes openings[] = {Bytes{0xef, 0x01, 0x00, 0x00}, Bytes{0xdd, 0xdd, 0xdd, 0xdd}};
  for (const Bytes& opening : openings) {
    Loopback net;
    auto server = net.spawn([&]() -> awaitable<std::optional<TransportError>> {
      try {
        co_await Connection::accept(co_await net.acceptor.async_accept(use_awaitable));
      } catch (const TransportError& error) {
        co_return error;
      }
      throw std::runtime_error("accepted");
    });
    auto client = net.spawn([&]() -> awaitable<void> {
      tcp::socket socket(net.io);
      co_await socket.async_connect(net.acceptor.local_endpoint(), use_awaitable);
      // The socket closes right after this write, yet the server must report a malformed frame,
      // not a closed connection.
      co_await write_raw(socket, opening);
    });
    net.io.run();
    client.get();
    EXPECT_EQ(server.get().value().kind(), Kind::malformed_frame);
  }
}

TEST(Transport, RefusesToSendOversizedPayloads) {
  Loopback net;
  auto server =
      net.spawn([&]() -> awaitable<void> { co_await net.acceptor.async_accept(use_awaitable); });
  auto client = net.spawn([&]() -> awaitable<void> {
    Connection connection =
        co_await Connection::connect("127.0.0.1", net.port(), Framing::full, kTimeout, 1024);
    // One byte above the limit of 1024 given to connect(), which binds sends as well as receives.
    EXPECT_THROW(co_await connection.send(Bytes(1025)), TransportError);
  });
  net.io.run();
  client.get();
  server.get();
}

}  // namespace
}  // namespace mtproto::transport
