// An independent implementation agrees with ours: Telethon (Debian's python3-telethon,
// layer 144) serializes objects whose constructors are unchanged in layer 223; we read
// them, check their fields and write the same bytes back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/tl.hpp"

namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;
namespace mt = mtproto::tl::mt;
using namespace mtproto::crypto::test;

namespace {

const char* kScript = R"PY(
import datetime
from telethon.tl import types, functions
objects = [
    types.ResPQ(nonce=int.from_bytes(bytes(range(16)), 'little', signed=True),
                server_nonce=-1, pq=bytes.fromhex('17ED48941A08F981'),
                server_public_key_fingerprints=[-3414540481677951611, 7]),
    types.FutureSalts(req_msg_id=1, now=2, salts=[
        types.FutureSalt(valid_since=3, valid_until=4, salt=-5),
        types.FutureSalt(valid_since=6, valid_until=7, salt=8)]),
    types.MsgsAck(msg_ids=[1, 2, 3]),
    functions.messages.GetDialogsRequest(
        offset_date=datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc),
        offset_id=5, offset_peer=types.InputPeerUser(user_id=42, access_hash=-42),
        limit=100, hash=0, exclude_pinned=True, folder_id=1),
    types.GeoPoint(long=13.404954, lat=-52.520008, access_hash=9, accuracy_radius=50),
    types.messages.DialogsSlice(count=1000, dialogs=[], messages=[], users=[], chats=[
        types.Chat(id=777, title='t' * 300 + '\u00e9', photo=types.ChatPhotoEmpty(),
                   participants_count=3,
                   date=datetime.datetime.fromtimestamp(1600000000, datetime.timezone.utc),
                   version=1, creator=True, noforwards=True,
                   migrated_to=types.InputChannel(channel_id=5, access_hash=6)),
        types.ChatForbidden(id=8, title='')]),
]
for o in objects:
    print(bytes(o).hex())
)PY";

std::vector<tl::Bytes> telethon_objects() {
  ChildResult r = run_python(kScript);
  // EXPECT rather than ASSERT, since a fatal assertion can't return from a function with a result.
  // If the script fails, the caller's count check stops the test.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<tl::Bytes> out;
  std::istringstream lines(r.output);
  // The newline after the last object adds no empty entry, as getline then finds nothing more to
  // read.
  for (std::string line; std::getline(lines, line);) out.push_back(from_hex(line));
  return out;
}

}  // namespace

TEST(TlTelethon, SameBytesBothWays) {
  REQUIRE_TELETHON();
  const std::vector<tl::Bytes> objects = telethon_objects();
  // Fatal, because the code below indexes up to objects[5].
  ASSERT_EQ(objects.size(), 6u);
  // Rewriting alone would miss two fields of equal width swapped in both reader and writer, so
  // most objects also get their fields checked below. The third, MsgsAck, is covered only here.
  for (const tl::Bytes& bytes : objects) {
    tl::Ptr<tl::Object> obj = tl::decode(bytes);
    EXPECT_EQ(to_hex(tl::serialize(*obj)), to_hex(bytes)) << obj->tl_name();
  }

  // downcast throws when the decoded object has another constructor, so a change of order in the
  // script fails here instead of reading wrong fields.
  auto res = tl::downcast<mt::resPQ>(tl::decode(objects[0]));
  EXPECT_EQ(to_hex(res->nonce), "000102030405060708090A0B0C0D0E0F");
  // The script passes -1, which as a signed 128-bit integer is sixteen FF bytes.
  EXPECT_EQ(to_hex(res->server_nonce), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(res->server_public_key_fingerprints,
            (std::vector<std::int64_t>{-3414540481677951611, 7}));

  auto salts = tl::downcast<mt::future_salts>(tl::decode(objects[1]));
  ASSERT_EQ(salts->salts.size(), 2u);
  EXPECT_EQ(salts->salts[0].salt, -5);
  EXPECT_EQ(salts->salts[1].valid_until, 7);

  auto req = tl::downcast<api::messages_getDialogs>(tl::decode(objects[3]));
  EXPECT_TRUE(req->exclude_pinned);
  EXPECT_EQ(req->folder_id, 1);
  EXPECT_EQ(req->offset_date, 1700000000);
  // A plain pointer into the object req owns, valid only while req lives; null if the peer has
  // another constructor.
  auto* peer = tl::as<api::inputPeerUser>(req->offset_peer);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->access_hash, -42);

  auto geo = tl::downcast<api::geoPoint>(tl::decode(objects[4]));
  EXPECT_EQ(geo->lat, -52.520008);
  EXPECT_EQ(geo->accuracy_radius, 50);

  auto slice = tl::downcast<api::messages_dialogsSlice>(tl::decode(objects[5]));
  EXPECT_EQ(slice->count, 1000);
  ASSERT_EQ(slice->chats.size(), 2u);
  auto* chat = tl::as<api::chat>(slice->chats[0]);
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->creator);
  EXPECT_TRUE(chat->noforwards);
  // The script never sets this flag, so its bit is clear and must read as false.
  EXPECT_FALSE(chat->left);
  // 300 letters plus two UTF-8 bytes make 302, above the short form's 253, so the title travels
  // with the header FE2E0100 and 2 bytes of padding.
  EXPECT_EQ(chat->title, std::string(300, 't') + "\xC3\xA9");
  // An optional object is null when its flag is clear. Only its presence is checked here; the
  // rewrite above covers its contents.
  EXPECT_NE(chat->migrated_to, nullptr);
  EXPECT_TRUE(tl::is<api::chatForbidden>(*slice->chats[1]));
}
