// Generated structs against known bytes: the official authorization sample, hand-worked
// flags words, bare vectors, generic wrappers, typed results and the service framing.
#include <gtest/gtest.h>

#include <string>

#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/tl.hpp"

namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;
namespace mt = mtproto::tl::mt;
using mtproto::crypto::test::from_hex;
using mtproto::crypto::test::to_hex;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(const char* hex) {
  const tl::Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Decodes `bytes` as T and checks that writing it back gives the same bytes.
template <class T>
tl::Ptr<T> decode_and_rewrite(const tl::Bytes& bytes) {
  tl::Ptr<T> obj = tl::decode_as<T>(bytes);
  EXPECT_EQ(to_hex(tl::serialize(*obj)), to_hex(bytes));
  return obj;
}

// `plain`, and the same bytes wrapped in gzip_packed: an answer may come either way.
std::vector<tl::Bytes> plain_and_packed(const tl::Bytes& plain) {
  tl::Writer packed;
  mt::write_gzip_packed(packed, plain);
  return {plain, packed.data()};
}

}  // namespace

// core.telegram.org/mtproto/samples-auth_key: the body of the first request.
TEST(TlObjects, OfficialSampleReqPqMulti) {
  mt::req_pq_multi req;
  req.nonce = array_from_hex<16>("79F0AFB50252E5FC96924BFCECDA4F05");
  EXPECT_EQ(to_hex(tl::serialize(req)), "F18E7EBE79F0AFB50252E5FC96924BFCECDA4F05");
}

// The sample's resPQ answer: pq as 8 bytes, three fingerprints in a boxed Vector<long>.
TEST(TlObjects, OfficialSampleResPq) {
  const tl::Bytes body = from_hex(
      "63241605"
      "79F0AFB50252E5FC96924BFCECDA4F05"
      "801775A3EFBFD2701AA28AD727BE4646"
      "08130B7475669FEB8B000000"
      "15C4B51C03000000"
      "85FD64DE851D9DD0A5B7F709355FC30B216BE86C022BB4C3");
  auto res = decode_and_rewrite<mt::ResPQ>(body);
  auto* pq = tl::as<mt::resPQ>(res);
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(to_hex(pq->nonce), "79F0AFB50252E5FC96924BFCECDA4F05");
  EXPECT_EQ(to_hex(pq->server_nonce), "801775A3EFBFD2701AA28AD727BE4646");
  EXPECT_EQ(to_hex(pq->pq), "130B7475669FEB8B");
  ASSERT_EQ(pq->server_public_key_fingerprints.size(), 3u);
  EXPECT_EQ(static_cast<std::uint64_t>(pq->server_public_key_fingerprints[0]), 0xD09D1D85DE64FD85u);
}

// messages.getDialogs with a `true` flag (bit 0) and an optional int (bit 1), worked by hand.
TEST(TlObjects, TrueFlagsAndOptionalFields) {
  api::messages_getDialogs req;
  req.exclude_pinned = true;
  req.folder_id = 1;
  req.offset_peer = tl::make<api::inputPeerEmpty>();
  req.limit = 100;
  const tl::Bytes bytes = tl::serialize(req);
  EXPECT_EQ(to_hex(bytes),
            "4FCBF4A0"          // messages.getDialogs
            "03000000"          // flags: exclude_pinned | folder_id
            "01000000"          // folder_id
            "00000000"          // offset_date
            "00000000"          // offset_id
            "EA183B7F"          // inputPeerEmpty
            "64000000"          // limit
            "0000000000000000"  // hash
  );
  auto back = tl::downcast<api::messages_getDialogs>(tl::decode(bytes));
  EXPECT_TRUE(back->exclude_pinned);
  EXPECT_EQ(back->folder_id, 1);
  EXPECT_TRUE(tl::is<api::inputPeerEmpty>(*back->offset_peer));

  req.exclude_pinned = false;
  req.folder_id.reset();
  const tl::Bytes plain = tl::serialize(req);
  EXPECT_EQ(to_hex(std::span(plain).subspan(4, 8)), "0000000000000000");  // flags 0, offset_date
  EXPECT_EQ(plain.size(), bytes.size() - 4);
}

// user has two flag words; fields of both, objects, vectors and strings round-trip.
TEST(TlObjects, FlagsAndFlags2RoundTrip) {
  api::user u;
  u.self = true;          // flags.10
  u.premium = true;       // flags.28
  u.close_friend = true;  // flags2.2
  u.id = 123456789012;
  u.access_hash = -5;                              // flags.0
  u.first_name = "Ann";                            // flags.1
  u.status = tl::make<api::userStatusRecently>();  // flags.6
  u.usernames.emplace();                           // flags2.0
  auto name = tl::make<api::username>();
  name->editable = true;
  name->username = "ann";
  u.usernames->push_back(std::move(name));
  u.bot_verification_icon = 77;  // flags2.14

  const tl::Bytes bytes = tl::serialize(u);
  EXPECT_EQ(to_hex(std::span(bytes).first(12)),
            "88437731"    // user#31774388
            "43040010"    // flags: bits 0, 1, 6, 10, 28
            "05400000");  // flags2: bits 0, 2, 14
  auto back = decode_and_rewrite<api::user>(bytes);
  EXPECT_TRUE(back->self);
  EXPECT_TRUE(back->premium);
  EXPECT_TRUE(back->close_friend);
  EXPECT_FALSE(back->contact);
  EXPECT_EQ(back->id, 123456789012);
  EXPECT_EQ(back->access_hash, -5);
  EXPECT_EQ(back->first_name, "Ann");
  EXPECT_FALSE(back->last_name.has_value());
  EXPECT_EQ(back->photo, nullptr);
  EXPECT_TRUE(tl::is<api::userStatusRecently>(*back->status));
  ASSERT_TRUE(back->usernames.has_value());
  ASSERT_EQ(back->usernames->size(), 1u);
  auto* un = tl::as<api::username>((*back->usernames)[0]);
  ASSERT_NE(un, nullptr);
  EXPECT_TRUE(un->editable);
  EXPECT_EQ(un->username, "ann");
  EXPECT_EQ(back->bot_verification_icon, 77);
}

// In user, flags.14 is both the `bot` flag and the presence of bot_info_version, and
// flags.18 both `restricted` and restriction_reason: setting only the flag still
// writes readable data.
TEST(TlObjects, SharedFlagBitsWriteAnEmptyValue) {
  api::user u;
  u.bot = true;
  u.restricted = true;
  auto back = decode_and_rewrite<api::user>(tl::serialize(u));
  EXPECT_TRUE(back->bot);
  EXPECT_EQ(back->bot_info_version, 0);
  EXPECT_TRUE(back->restricted);
  ASSERT_TRUE(back->restriction_reason.has_value());
  EXPECT_TRUE(back->restriction_reason->empty());
}

TEST(TlObjects, DoublesInt256AndBytes) {
  api::geoPoint g;
  g.long_ = 13.404954;
  g.lat = -52.520008;
  g.access_hash = 1;
  g.accuracy_radius = 50;
  auto gp = decode_and_rewrite<api::geoPoint>(tl::serialize(g));
  EXPECT_EQ(gp->long_, 13.404954);
  EXPECT_EQ(gp->lat, -52.520008);
  EXPECT_EQ(gp->accuracy_radius, 50);

  mt::p_q_inner_data_dc inner;
  inner.pq = from_hex("17ED48941A08F981");
  inner.p = from_hex("494C553B");
  inner.q = from_hex("53911073");
  for (std::size_t i = 0; i < 32; ++i) inner.new_nonce[i] = static_cast<std::uint8_t>(i);
  inner.dc = -2;
  auto back = decode_and_rewrite<mt::P_Q_inner_data>(tl::serialize(inner));
  auto* d = tl::as<mt::p_q_inner_data_dc>(back);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->new_nonce, inner.new_nonce);
  EXPECT_EQ(d->p, inner.p);
  EXPECT_EQ(d->dc, -2);
}

// future_salts holds `vector<future_salt>`: a bare vector (no vector id) of bare objects.
TEST(TlObjects, BareVectorOfBareObjects) {
  mt::future_salts fs;
  fs.req_msg_id = 1;
  fs.now = 2;
  fs.salts.resize(2);
  fs.salts[0].valid_since = 3;
  fs.salts[1].salt = -1;
  const tl::Bytes bytes = tl::serialize(fs);
  EXPECT_EQ(to_hex(bytes),
            "950850AE"
            "0100000000000000"
            "02000000"
            "02000000"                          // count, no vector constructor
            "03000000000000000000000000000000"  // valid_since, valid_until, salt
            "0000000000000000FFFFFFFFFFFFFFFF");
  auto back = decode_and_rewrite<mt::future_salts>(bytes);
  ASSERT_EQ(back->salts.size(), 2u);
  EXPECT_EQ(back->salts[1].salt, -1);
}

TEST(TlObjects, MissingRequiredObjectIsAWriteError) {
  api::messages_getDialogs req;  // offset_peer not set
  try {
    tl::serialize(req);
    FAIL() << "no error";
  } catch (const tl::TlError& e) {
    EXPECT_EQ(e.kind(), tl::TlError::Kind::unencodable);
    EXPECT_NE(std::string(e.what()).find("messages.getDialogs"), std::string::npos) << e.what();
  }
}

TEST(TlObjects, TypeChecksWithoutRtti) {
  tl::Ptr<api::Peer> peer = tl::make<api::peerUser>();
  EXPECT_TRUE(tl::is<api::peerUser>(*peer));
  EXPECT_TRUE(tl::is<api::Peer>(*peer));
  EXPECT_FALSE(tl::is<api::peerChat>(*peer));
  EXPECT_FALSE(tl::is<api::User>(*peer));
  EXPECT_EQ(tl::as<api::peerChat>(peer), nullptr);
  EXPECT_EQ(peer->tl_name(), "peerUser");
  EXPECT_EQ(tl::describe_constructor(api::peerUser::ID), "peerUser#59511722");
  EXPECT_EQ(tl::describe_constructor(0x12345678), "unknown constructor#12345678");
  try {
    tl::downcast<api::peerChat>(std::move(peer));
    FAIL() << "no error";
  } catch (const tl::TlError& e) {
    EXPECT_EQ(std::string(e.what()), "expected peerChat, got peerUser#59511722");
  }
}

// Every request goes out as invokeWithLayer(223, initConnection(..., query)); a test
// server reads it back down to the inner request.
TEST(TlObjects, GenericWrappersNestTheInnerQuery) {
  auto init = tl::make<api::initConnection>();
  init->api_id = 12345;
  init->device_model = "pc";
  init->system_version = "linux";
  init->app_version = "0.5.0";
  init->system_lang_code = "en";
  init->lang_code = "en";
  init->query = tl::make<api::help_getConfig>();
  api::invokeWithLayer outer;
  outer.layer = api::kLayer;
  outer.query = std::move(init);
  const tl::Bytes bytes = tl::serialize(outer);
  EXPECT_EQ(to_hex(std::span(bytes).first(16)),
            "0D0D9BDA"                                      // invokeWithLayer
            "DF000000"                                      // 223
            "A95ECDC1"                                      // initConnection
            "00000000");                                    // flags: no proxy, no params
  EXPECT_EQ(to_hex(std::span(bytes).last(4)), "6B18F9C4");  // help.getConfig

  auto back = tl::downcast<api::invokeWithLayer>(tl::decode(bytes));
  EXPECT_EQ(back->layer, 223);
  auto* back_init = tl::as<api::initConnection>(back->query);
  ASSERT_NE(back_init, nullptr);
  EXPECT_EQ(back_init->api_id, 12345);
  EXPECT_EQ(back_init->device_model, "pc");
  EXPECT_TRUE(tl::is<api::help_getConfig>(*back_init->query));

  // The same wrapper around a request that exists only as bytes.
  api::invokeWithLayer raw;
  raw.layer = api::kLayer;
  raw.query = tl::Ptr<tl::Object>(new tl::RawObject(tl::serialize(*back->query)));
  EXPECT_EQ(tl::serialize(raw), bytes);
}

// Results are read with the request's type; gzip_packed is inflated on the way.
TEST(TlObjects, TypedResultsPlainAndPacked) {
  api::messages_dialogsNotModified answer;
  answer.count = 9;
  const tl::Bytes plain = tl::serialize(answer);
  for (const tl::Bytes& body : plain_and_packed(plain)) {
    api::messages_getDialogs::Result r = tl::read_result<api::messages_getDialogs>(body);
    auto* nm = tl::as<api::messages_dialogsNotModified>(r);
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(nm->count, 9);
  }

  tl::Writer ids;
  tl::c::Vector<tl::c::Int>::write(ids, {5, 6, 7});
  for (const tl::Bytes& body : plain_and_packed(ids.data())) {
    std::vector<std::int32_t> r = tl::read_result<api::contacts_getContactIDs>(body);
    EXPECT_EQ(r, (std::vector<std::int32_t>{5, 6, 7}));
  }
  EXPECT_TRUE(tl::read_result<api::auth_cancelCode>(from_hex("B5757299")));

  // The wrong type of answer is refused.
  EXPECT_THROW(tl::read_result<api::help_getConfig>(plain), tl::TlError);
}

// A field or answer of a boxed type is read through that type's own constructor switch; what
// the switch does not know takes the general path: gzip_packed is inflated there, and other ids,
// or too little data, are refused with the same errors as anywhere else.
TEST(TlObjects, BoxedTypesBeyondTheirConstructors) {
  api::peerUser user;
  user.user_id = 77;
  for (const tl::Bytes& bytes : plain_and_packed(tl::serialize(user))) {
    auto peer = tl::decode_as<api::Peer>(bytes);
    auto* u = tl::as<api::peerUser>(peer);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->user_id, 77);
  }

  using Kind = tl::TlError::Kind;
  struct Case {
    const char* hex;
    Kind kind;
    const char* says;
  };
  const Case cases[] = {
      {"78563412", Kind::unknown_constructor,
       "unknown constructor 0x12345678 at offset 0 where Peer belongs"},
      {"7A4BBCD3 0100000000000000", Kind::unexpected_constructor,
       "expected Peer at offset 0, got userEmpty#d3bc4b7a"},
      {"2217", Kind::end_of_data, "at offset 0: need 4 bytes, 2 left"},
      {"22175159 0100", Kind::end_of_data, "at offset 4: need 8 bytes, 2 left"},
  };
  for (const Case& c : cases) {
    try {
      tl::decode_as<api::Peer>(from_hex(c.hex));
      ADD_FAILURE() << c.hex << " decoded";
    } catch (const tl::TlError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.hex;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Decoded objects come from a per-thread pool: one taken out of its answer lives on after the
// answer is freed and its memory is handed to the objects of the next answers.
TEST(TlObjects, ObjectsTakenOutOutliveTheirAnswer) {
  api::messages_dialogs answer;
  for (int i = 0; i < 50; ++i) {
    auto u = tl::make<api::user>();
    u->id = 1000 + i;
    u->first_name = "A first name longer than any short string buffer, number " + std::to_string(i);
    answer.users.push_back(std::move(u));
  }
  const tl::Bytes bytes = tl::serialize(answer);

  std::vector<tl::Ptr<api::User>> kept;
  for (int round = 0; round < 20; ++round) {
    auto decoded = tl::downcast<api::messages_dialogs>(
        tl::read_result<api::messages_getDialogs>(bytes));
    kept.push_back(std::move(decoded->users[static_cast<std::size_t>(round)]));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto* u = tl::as<api::user>(kept[i]);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->id, 1000 + static_cast<std::int64_t>(i));
    EXPECT_EQ(u->first_name,
              "A first name longer than any short string buffer, number " + std::to_string(i));
  }
}

TEST(TlObjects, ContainerAndRpcResultFraming) {
  mt::pong p;
  p.msg_id = 10;
  p.ping_id = 11;
  const tl::Bytes pong = tl::serialize(p);
  tl::Writer result;
  mt::write_rpc_result(result, 42, pong);
  const mt::ContainerMessage messages[] = {{100, 1, pong}, {104, 2, result.data()}};
  tl::Writer w;
  mt::write_msg_container(w, messages);

  tl::Reader r(w.data());
  r.expect_id(tl::kMsgContainerId, "msg_container");
  auto got = mt::read_msg_container(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg_id, 100);
  EXPECT_EQ(got[1].seqno, 2);
  EXPECT_TRUE(tl::is<mt::pong>(*tl::decode(got[0].body)));

  tl::Reader rr(got[1].body);
  rr.expect_id(tl::kRpcResultId, "rpc_result");
  mt::RpcResult rpc = mt::read_rpc_result(rr);
  EXPECT_EQ(rpc.req_msg_id, 42);
  EXPECT_EQ(tl::read_result<mt::ping>(rpc.result)->constructor_id(), mt::pong::ID);
}
