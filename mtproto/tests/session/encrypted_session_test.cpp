// The encrypted session layer without a network: message ids and seq_no of what we send,
// containers and acks, the checks of incoming messages and the service messages about
// messages, with packets made here as the server would make them.
#include "mtproto/session/encrypted_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mtproto/crypto/message.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/service.hpp"

namespace mtproto::session {
namespace {

namespace mt = tl::mt;
constexpr std::int64_t kSecond = 1'000'000'000;

// GoogleTest builds a new fixture for each test, so key, session, clock and id counter start
// afresh and no seq_no or owed ack leaks between tests. Incoming packets take the path server_id,
// from_server, receive; outgoing ones take pack, then sent.
class EncryptedSessionTest : public ::testing::Test {
 protected:
  // A clock that stands still unless a test moves it: ids are then predictable.
  std::int64_t now = 1'700'000'000 * kSecond;
  // Members are initialised in declaration order, so key must stay above session, which is built
  // from it. The session's clock lambda captures this and reads now at call time, so a test may
  // change now later.
  crypto::AuthKey key{crypto::random_array<256>()};
  EncryptedSession session{key, 1111, [this] { return now; }};
  std::int64_t server_ids = 0;

  EncryptedSession& s() { return session; }

  // A server message id `offset` from now: odd, each one a few microseconds later.
  std::int64_t server_id(std::int64_t offset_ns = 0) {
    // The counter grows with every call, so two ids made with the same offset differ and ascend. A
    // step of 4000 ns is about 17179 units of the id's fraction, far more than the two low bits
    // masked off below can swallow.
    const std::int64_t t = now + offset_ns + (++server_ids) * 4000;
    // The id holds whole seconds in its upper 32 bits and the fraction of a second, scaled to
    // 2^32, in the lower. Half a second gives 500'000'000 * 2^32 / 10^9 = 2^31. The shifted
    // remainder stays below 4.3e18, so it fits in 64 bits before the division.
    const auto id =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t / kSecond) << 32) |
                                  ((static_cast<std::uint64_t>(t % kSecond) << 32) / kSecond));
    // Clearing two bits and setting the lowest gives an id that is 1 modulo 4. Subtracting 1 from
    // such an id therefore gives an even one, which the check tests use.
    return (id & ~std::int64_t{3}) | 1;
  }

  // A session_id of 0 stands for the session's id at the moment of the call, so packets built
  // after a restart still match. A test of another session, or of another EncryptedSession object,
  // must pass the id itself.
  Bytes from_server(std::int64_t msg_id, std::int32_t seq_no, const Bytes& body,
                    std::int64_t session_id = 0) {
    // The salt 7 differs from the 1111 the session was given, and the tests still expect events
    // from these packets: an incoming salt is not a reason to drop a message.
    const crypto::MessageHeader header{7, session_id == 0 ? session.session_id() : session_id,
                                       msg_id, seq_no};
    return crypto::encrypt_message(key, crypto::Direction::server_to_client, header, body);
  }

  // Opens our own packet as the server would. The direction must be client_to_server, since the
  // two directions derive different encryption keys from the same auth key.
  crypto::DecryptedMessage sent(const PackedPacket& p) {
    return crypto::decrypt_message(key, crypto::Direction::client_to_server, p.packet);
  }

  static Bytes rpc_result(std::int64_t req_msg_id, const tl::Object& result) {
    tl::Writer w;
    mt::write_rpc_result(w, req_msg_id, tl::serialize(result));
    return w.take();
  }
};

TEST_F(EncryptedSessionTest, ContentMessagesCountOddSeqNosServiceMessagesEven) {
  const Bytes ping = tl::serialize(mt::ping{});
  const Bytes ack = tl::serialize(mt::msgs_ack{});
  // The number is twice the count of content messages sent before, plus 1 for a content message.
  // After two of them the service message gets 2 * 2 = 4 and leaves the count alone, so the next
  // content message gets 2 * 2 + 1 = 5.
  const std::pair<bool, std::int32_t> cases[] = {{true, 1}, {true, 3}, {false, 4}, {true, 5}};
  std::int64_t last = 0;
  for (const auto& [content, seq] : cases) {
    const OutgoingMessage m{content ? ByteView(ping) : ByteView(ack), content};
    const PackedPacket p = s().pack({&m, 1});
    const crypto::DecryptedMessage d = sent(p);
    EXPECT_EQ(d.header.seq_no, seq);
    EXPECT_EQ(d.header.session_id, s().session_id());
    EXPECT_EQ(d.header.salt, 1111);
    ASSERT_EQ(p.msg_ids.size(), 1u);
    EXPECT_EQ(p.msg_ids[0], d.header.msg_id);
    // The clock does not move in this test, so the session itself has to raise each id above the
    // last one.
    EXPECT_GT(d.header.msg_id, last);
    // A lone message with no acks owed travels without a container, which a container_id of 0
    // reports.
    EXPECT_EQ(p.container_id, 0);
    last = d.header.msg_id;
  }
}

TEST_F(EncryptedSessionTest, OwedAcksRideInAContainerWhoseIdIsGreatest) {
  mt::pong pong;
  // The declarators are evaluated left to right, so first is below second, and the ack list
  // checked below can rely on that order.
  const std::int64_t first = server_id(), second = server_id();
  s().receive(from_server(first, 1, tl::serialize(pong)));
  s().receive(from_server(second, 3, tl::serialize(pong)));
  s().receive(from_server(server_id(), 4, tl::serialize(mt::msgs_ack{})));  // not content
  EXPECT_EQ(s().pending_ack_count(), 2u);

  const Bytes a = tl::serialize(mt::ping{}), b = tl::serialize(mt::get_future_salts{});
  const OutgoingMessage messages[] = {{a, true}, {b, true}};
  // Packing drains the owed acks into the same packet: one msgs_ack in front of the two requests
  // makes the three items checked below.
  const PackedPacket p = s().pack(messages);
  EXPECT_EQ(s().pending_ack_count(), 0u);
  const crypto::DecryptedMessage d = sent(p);
  EXPECT_EQ(d.header.msg_id, p.container_id);
  // A container is not a content message itself, so its number is even although it carries two
  // content messages.
  EXPECT_EQ(d.header.seq_no % 2, 0);

  tl::Reader r(d.body);
  // The constructor has to be consumed first, because read_msg_container starts at the item count.
  ASSERT_EQ(r.read_u32(), tl::kMsgContainerId);
  const auto items = mt::read_msg_container(r);
  ASSERT_EQ(items.size(), 3u);
  const auto ack = tl::decode_as<mt::msgs_ack>(items[0].body);
  EXPECT_EQ(ack->msg_ids, (std::vector<std::int64_t>{first, second}));
  EXPECT_EQ(items[0].seqno % 2, 0);
  EXPECT_EQ(items[1].seqno, 1);
  EXPECT_EQ(items[2].seqno, 3);
  // The caller gets the ids of its own messages in the order it passed them. The ack the session
  // added is left out, so index i here still belongs to messages[i].
  EXPECT_EQ(p.msg_ids, (std::vector<std::int64_t>{items[1].msg_id, items[2].msg_id}));
  for (const auto& item : items) EXPECT_LT(item.msg_id, p.container_id);
}

TEST_F(EncryptedSessionTest, IgnoresMessagesThatFailTheChecks) {
  mt::pong pong;
  pong.msg_id = 42;
  const Bytes body = tl::serialize(pong);
  struct Case {
    const char* name;
    std::int64_t msg_id;
    std::int64_t session_id;
    // A pointer to member lets one loop check a different counter for each reason.
    std::uint64_t SessionStats::*counter;
  };
  // This id has to be accepted once before the table runs, otherwise the third case would be a
  // first delivery and not a repeat.
  const std::int64_t repeated = server_id();
  ASSERT_EQ(s().receive(from_server(repeated, 1, body)).size(), 1u);
  const Case cases[] = {
      {"even msg_id", server_id() - 1, 0, &SessionStats::ignored_bad_msg_id},
      {"another session", server_id(), 99, &SessionStats::ignored_wrong_session},
      {"repeated msg_id", repeated, 0, &SessionStats::ignored_duplicates},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = s().stats().*c.counter;
    EXPECT_TRUE(s().receive(from_server(c.msg_id, 1, body, c.session_id)).empty()) << c.name;
    EXPECT_EQ(s().stats().*c.counter, before + 1) << c.name;
  }
  // The repeat is acknowledged again, so that the server stops repeating it.
  const Bytes ping = tl::serialize(mt::ping{});
  const OutgoingMessage one[] = {{ping, true}};
  const Bytes packed = sent(s().pack(one)).body;
  tl::Reader r(packed);
  ASSERT_EQ(r.read_u32(), tl::kMsgContainerId);
  const auto ack = tl::decode_as<mt::msgs_ack>(mt::read_msg_container(r)[0].body);
  // One entry comes from the first delivery and one from the repeat. The even id and the message
  // of the other session add nothing: what is ignored for those reasons is not acknowledged.
  EXPECT_EQ(ack->msg_ids, (std::vector<std::int64_t>{repeated, repeated}));
}

// Our clock follows the server's: with nothing known the first message sets it; later a
// message outside the time window corrects it. No message is dropped for its time alone.
TEST_F(EncryptedSessionTest, TheClockFollowsTheServerAndNoMessageIsDroppedForItsTime) {
  struct Case {
    const char* name;
    bool synchronised;
    std::int64_t server_ahead;
    bool corrects;
  };
  // The window is lopsided. With a known clock, 10 s ahead is tolerated and 31 s is not, while
  // behind us 250 s is tolerated and 301 s is not. With an unknown clock even 20 s behind is taken
  // over, though it would lie inside the window.
  const Case cases[] = {
      {"first message, server 100 s ahead", false, 100 * kSecond, true},
      {"first message, server 20 s behind", false, -20 * kSecond, true},
      {"known clock, 10 s ahead", true, 10 * kSecond, false},
      {"known clock, 31 s ahead", true, 31 * kSecond, true},
      {"known clock, 250 s behind", true, -250 * kSecond, false},
      {"known clock, 301 s behind", true, -301 * kSecond, true},
  };
  const Bytes pong = tl::serialize(mt::pong{});
  for (const Case& c : cases) {
    // Each case needs its own session, because the offset and the synchronised state of one case
    // would decide the next. The packet must then carry fresh.session_id(), as the default would
    // name the fixture's session.
    EncryptedSession fresh{key, 1111, [this] { return now; }};
    // Setting an offset, even 0, marks the clock as known. Without this the 10 s case would count
    // as a first message and move the clock.
    if (c.synchronised) fresh.set_time_offset_ns(0);
    const auto events =
        fresh.receive(from_server(server_id(c.server_ahead), 1, pong, fresh.session_id()));
    EXPECT_EQ(events.size(), 1u) << c.name;
    EXPECT_TRUE(fresh.clock_synchronised()) << c.name;
    // The tolerance is 10 ms, since server_id adds 4 microseconds per id made so far, at most 24
    // over the six cases.
    EXPECT_NEAR(static_cast<double>(fresh.time_offset_ns()),
                static_cast<double>(c.corrects ? c.server_ahead : 0), 1e7)
        << c.name;
    EXPECT_EQ(fresh.stats().time_corrections, c.corrects ? 1u : 0u) << c.name;
  }
}

TEST_F(EncryptedSessionTest, AnswersBareAndInRpcResultAndGzipMatchTheirRequests) {
  mt::pong pong;
  pong.msg_id = 100;
  mt::rpc_error error;
  error.error_code = 420;
  error.error_message = "FLOOD_WAIT_3";
  tl::Writer packed;
  // The compression wraps the whole rpc_result, so the request id 300 becomes readable only after
  // unpacking.
  mt::write_gzip_packed(packed, rpc_result(300, pong));

  auto events = s().receive(from_server(server_id(), 1, tl::serialize(pong)));
  events.push_back(s().receive(from_server(server_id(), 1, rpc_result(200, error)))[0]);
  events.push_back(s().receive(from_server(server_id(), 1, packed.data()))[0]);
  events.push_back(s().receive(from_server(server_id(), 1, rpc_result(400, pong)))[0]);
  ASSERT_EQ(events.size(), 4u);
  // A bare pong names its request in its own msg_id. Inside an rpc_result the outer id decides
  // instead: the same pong, still holding 100, is reported for 300 and 400 below.
  EXPECT_EQ(std::get<RpcAnswer>(events[0]).req_msg_id, 100);
  EXPECT_EQ(std::get<RpcErrorAnswer>(events[1]).req_msg_id, 200);
  EXPECT_EQ(std::get<RpcErrorAnswer>(events[1]).error_message, "FLOOD_WAIT_3");
  EXPECT_EQ(std::get<RpcAnswer>(events[2]).req_msg_id, 300);
  // Both results are the inner object alone, with the rpc_result header and the compression
  // removed.
  for (std::size_t i : {2u, 3u}) {
    const ByteView result = std::get<RpcAnswer>(events[i]).result.view();
    EXPECT_EQ(Bytes(result.begin(), result.end()), tl::serialize(pong)) << i;
  }
  EXPECT_EQ(std::get<RpcAnswer>(events[3]).req_msg_id, 400);

  // The bare answers of destroy_session and destroy_auth_key name no request.
  mt::destroy_session_none none;
  none.session_id = 77;
  const auto destroyed = s().receive(from_server(server_id(), 1, tl::serialize(none)));
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(std::get<DestroySessionAnswer>(destroyed[0]).session_id, 77);
  for (const Bytes& answer :
       {tl::serialize(mt::destroy_auth_key_ok{}), tl::serialize(mt::destroy_auth_key_fail{})}) {
    const auto key_events = s().receive(from_server(server_id(), 1, answer));
    ASSERT_EQ(key_events.size(), 1u);
    // The event hands on the complete answer, constructor included, which is what tells ok from
    // fail.
    EXPECT_EQ(std::get<DestroyAuthKeyAnswer>(key_events[0]).body, answer);
  }
}

TEST_F(EncryptedSessionTest, BadMessageNotificationsAskForResendOrRefuse) {
  // Refused or resent messages may be containers: the answer names their contents.
  const Bytes a = tl::serialize(mt::ping{}), b = tl::serialize(mt::ping{});
  const OutgoingMessage two[] = {{a, true}, {b, true}};
  const PackedPacket p = s().pack(two);

  // Codes 16 and 17 concern the time in the id, so the messages can go out again under new ids;
  // the others listed here are reported as refused. The same container is named ten times, so its
  // contents must stay known after the first answer.
  for (std::int32_t code : {16, 17, 18, 19, 20, 32, 33, 34, 35, 64}) {
    mt::bad_msg_notification bad;
    bad.bad_msg_id = p.container_id;
    bad.error_code = code;
    const auto events = s().receive(from_server(server_id(), 2, tl::serialize(bad)));
    // More than one event is allowed, because a time notice may also restart the session; the
    // answer about the messages comes first.
    ASSERT_GE(events.size(), 1u) << code;
    if (code == 16 || code == 17) {
      EXPECT_EQ(std::get<SendAgain>(events[0]).msg_ids, p.msg_ids) << code;
    } else {
      EXPECT_EQ(std::get<Refused>(events[0]).msg_ids, p.msg_ids) << code;
      EXPECT_EQ(std::get<Refused>(events[0]).error_code, code);
    }
  }
  mt::bad_server_salt salt;
  // This names the second message inside the container, so that one alone is to be sent again, not
  // its neighbour.
  salt.bad_msg_id = p.msg_ids[1];
  salt.error_code = 48;
  salt.new_server_salt = 2222;
  const auto events = s().receive(from_server(server_id(), 2, tl::serialize(salt)));
  EXPECT_EQ(std::get<SendAgain>(events.at(0)).msg_ids, std::vector<std::int64_t>{p.msg_ids[1]});
  EXPECT_EQ(s().server_salt(), 2222);
}

TEST_F(EncryptedSessionTest, TimeNoticeCorrectsTheClockAndMayStartANewSession) {
  // The clock must count as known and equal to now, so that the id packed below is an hour ahead
  // of the server.
  s().set_time_offset_ns(0);
  const Bytes ping = tl::serialize(mt::ping{});
  const OutgoingMessage m[] = {{ping, true}};
  const PackedPacket p = s().pack(m);
  const std::int64_t old_session = s().session_id();

  // The server is an hour behind us: our id is too high for it.
  mt::bad_msg_notification bad;
  bad.bad_msg_id = p.msg_ids[0];
  bad.error_code = 17;
  const auto events = s().receive(from_server(server_id(-3600 * kSecond), 2, tl::serialize(bad)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SendAgain>(events[0]).msg_ids, p.msg_ids);
  // Ids can only grow within a session, so a new one starts.
  EXPECT_TRUE(std::holds_alternative<SessionRestarted>(events[1]));
  // The corrected clock yields ids an hour below those already used, which the old session could
  // not send in growing order.
  EXPECT_NE(s().session_id(), old_session);
  EXPECT_NEAR(static_cast<double>(s().time_offset_ns()), -3600.0 * kSecond, 1e9);
  const crypto::DecryptedMessage again = sent(s().pack(m));
  // Counting restarts with the session: the same content message has number 1 again.
  EXPECT_EQ(again.header.seq_no, 1);
  EXPECT_NEAR(static_cast<double>(msg_id_time_ns(again.header.msg_id)),
              static_cast<double>(now - 3600 * kSecond), 1e9);
}

TEST_F(EncryptedSessionTest, DetailedInfoIsAcknowledgedOrTheAnswerRequested) {
  const std::int64_t answer = server_id();
  s().receive(from_server(answer, 1, tl::serialize(mt::pong{})));
  mt::msg_detailed_info known;
  known.answer_msg_id = answer;
  mt::msg_new_detailed_info unknown;
  // This id was not received before, so the session has to ask for the answer instead of
  // acknowledging it.
  unknown.answer_msg_id = server_id(-kSecond);
  s().receive(from_server(server_id(), 2, tl::serialize(known)));
  s().receive(from_server(server_id(), 2, tl::serialize(unknown)));

  // Packing no messages still sends what the session owes: here the acks and the resend request.
  const Bytes body = sent(s().pack({})).body;
  tl::Reader r(body);
  ASSERT_EQ(r.read_u32(), tl::kMsgContainerId);
  const auto items = mt::read_msg_container(r);
  ASSERT_EQ(items.size(), 2u);
  // The answer appears twice, once for its own arrival and once because msg_detailed_info named it
  // again.
  EXPECT_EQ(tl::decode_as<mt::msgs_ack>(items[0].body)->msg_ids,
            (std::vector<std::int64_t>{answer, answer}));
  EXPECT_EQ(tl::decode_as<mt::msg_resend_req>(items[1].body)->msg_ids,
            std::vector<std::int64_t>{unknown.answer_msg_id});
  EXPECT_EQ(items[1].seqno % 2, 1);
}

TEST_F(EncryptedSessionTest, StateRequestsAreAnsweredAndResendRequestsResend) {
  const std::int64_t older = server_id();
  const std::int64_t first = server_id();
  const std::int64_t missing = server_id();
  const std::int64_t last = server_id();
  // A whole second keeps this id above req_id too, which is made later and is itself received
  // before the answer is built.
  const std::int64_t newer = server_id(kSecond);  // beyond anything received
  s().receive(from_server(first, 1, tl::serialize(mt::pong{})));
  s().receive(from_server(last, 3, tl::serialize(mt::pong{})));
  mt::msgs_state_req req;
  req.msg_ids = {first, older, missing, newer, last};
  const std::int64_t req_id = server_id();
  s().receive(from_server(req_id, 5, tl::serialize(req)));

  const Bytes body = sent(s().pack({})).body;
  tl::Reader r(body);
  ASSERT_EQ(r.read_u32(), tl::kMsgContainerId);
  const auto items = mt::read_msg_container(r);
  ASSERT_EQ(items.size(), 2u);
  const auto info = tl::decode_as<mt::msgs_state_info>(items[1].body);
  EXPECT_EQ(info->req_msg_id, req_id);
  // The bytes follow the order of the request, not of the ids: first was received (4), older lies
  // below the known range (1), missing is a gap inside it (2), newer lies above it (3) and last
  // was received (4).
  EXPECT_EQ(info->info, (Bytes{4, 1, 2, 3, 4}));
  EXPECT_EQ(items[1].seqno % 2, 1);

  mt::msg_resend_req resend;
  // The session did not send these ids, yet it passes them on unchanged, so the receiver of
  // SendAgain has to cope with ids it does not know.
  resend.msg_ids = {42, 43};
  const auto events = s().receive(from_server(server_id(), 7, tl::serialize(resend)));
  ASSERT_EQ(events.size(), 1u);
  const auto* again = std::get_if<SendAgain>(&events[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->msg_ids, (std::vector<std::int64_t>{42, 43}));
}

TEST_F(EncryptedSessionTest, BrokenPacketsAreErrors) {
  Bytes packet = from_server(server_id(), 1, tl::serialize(mt::pong{}));
  // Byte 40 lies in the encrypted part, behind the 8-byte key id and the 16-byte message key, so
  // the message key no longer matches the decrypted data.
  packet[40] ^= 1;
  try {
    s().receive(packet);
    FAIL() << "tampered packet accepted";
  } catch (const SessionError& e) {
    EXPECT_EQ(e.kind(), SessionError::Kind::undecryptable);
  }
  Bytes truncated = rpc_result(1, mt::pong{});
  // Eight bytes hold the constructor and half of the 8-byte request id. The packet decrypts
  // correctly and fails in parsing, hence the other error kind.
  truncated.resize(8);
  try {
    s().receive(from_server(server_id(), 1, truncated));
    FAIL() << "truncated rpc_result accepted";
  } catch (const SessionError& e) {
    EXPECT_EQ(e.kind(), SessionError::Kind::malformed);
  }
}

}  // namespace
}  // namespace mtproto::session
