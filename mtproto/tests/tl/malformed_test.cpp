// Hostile input: every failure is a tl::TlError of the right kind, never a crash, an
// unbounded allocation or a stack overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "mtproto/tests/support/test_support.hpp"
#include "mtproto/tl/tl.hpp"

namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;
namespace mt = mtproto::tl::mt;
using mtproto::crypto::test::from_hex;
using Kind = tl::TlError::Kind;

namespace {

// The kind of error decoding `bytes` as any object gives; fails the test when it decodes.
Kind decode_error(const tl::Bytes& bytes, tl::ReaderLimits limits = {}) {
  try {
    tl::decode(bytes, limits);
  } catch (const tl::TlError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "decoded without error";
  return Kind::unencodable;
}

std::string decode_message(const tl::Bytes& bytes) {
  try {
    tl::decode(bytes);
  } catch (const tl::TlError& e) {
    return e.what();
  }
  return "decoded without error";
}

// A message with media, entities, a reply header and a peer: many kinds of fields.
tl::Bytes sample_message() {
  api::message m;
  m.out = true;
  m.id = 7;
  auto from = tl::make<api::peerUser>();
  from->user_id = 1;
  m.from_id = std::move(from);
  auto peer = tl::make<api::peerChannel>();
  peer->channel_id = 2;
  m.peer_id = std::move(peer);
  m.date = 1700000000;
  m.message = "hello, world";
  m.media = tl::make<api::messageMediaEmpty>();
  m.entities.emplace();
  auto bold = tl::make<api::messageEntityBold>();
  bold->length = 5;
  m.entities->push_back(std::move(bold));
  m.views = 3;
  m.forwards = 4;
  m.effect = 99;
  return tl::serialize(m);
}

tl::Bytes with_u32(tl::Bytes bytes, std::size_t at, std::uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
  return bytes;
}

}  // namespace

TEST(TlMalformed, UnknownConstructorNamesTheId) {
  EXPECT_EQ(decode_error(from_hex("78563412")), Kind::unknown_constructor);
  EXPECT_EQ(decode_message(from_hex("78563412")), "unknown constructor 0x12345678 at offset 0");
}

// Cutting a valid object anywhere gives end_of_data, never a read past the end.
TEST(TlMalformed, EveryTruncationIsAnEndOfDataError) {
  const tl::Bytes full = sample_message();
  ASSERT_NO_THROW(tl::decode(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    const tl::Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decode_error(cut), Kind::end_of_data) << "cut at " << n;
  }
}

TEST(TlMalformed, VectorCountsAreCheckedBeforeAllocating) {
  // msgs_ack with a Vector<long> claiming 2^31-1 elements in 8 bytes of data.
  const tl::Bytes huge = from_hex("59B4D662 15C4B51C FFFFFF7F 0100000000000000");
  EXPECT_EQ(decode_error(huge), Kind::end_of_data);
  const tl::Bytes negative = from_hex("59B4D662 15C4B51C FFFFFFFF");
  EXPECT_EQ(decode_error(negative), Kind::invalid_value);
  const tl::Bytes not_a_vector = from_hex("59B4D662 00000000 00000000");
  EXPECT_EQ(decode_error(not_a_vector), Kind::unexpected_constructor);
}

TEST(TlMalformed, BadLengthsAndValues) {
  // resPQ with pq claiming 254+ bytes but only a few present.
  const tl::Bytes long_pq = from_hex("63241605" + std::string(64, '0') + "FE000100 AABBCCDD");
  EXPECT_EQ(decode_error(long_pq), Kind::end_of_data);
  const tl::Bytes bad_prefix = from_hex("63241605" + std::string(64, '0') + "FF000000");
  EXPECT_EQ(decode_error(bad_prefix), Kind::invalid_value);
  // chatForbidden-like Bool slot holding something else: peerNotifySettings with
  // show_previews (flags.0) set to an int.
  const tl::Bytes bad_bool = from_hex("0C2C6299 01000000 01000000");
  EXPECT_EQ(decode_error(bad_bool), Kind::unexpected_constructor);
}

// A constructor of the wrong type where a field wants another: message.peer_id holding
// a User constructor.
TEST(TlMalformed, WrongTypeInAField) {
  tl::Bytes bytes = sample_message();
  // Find peerChannel (0xa2a5371e) and put userEmpty (0xd3bc4b7a) there.
  const tl::Bytes needle = from_hex("1E37A5A2");
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(it, bytes.end());
  bytes = with_u32(bytes, static_cast<std::size_t>(it - bytes.begin()), 0xd3bc4b7a);
  EXPECT_EQ(decode_error(bytes), Kind::unexpected_constructor);
  EXPECT_NE(decode_message(bytes).find("expected Peer"), std::string::npos);
  EXPECT_THROW(tl::decode_as<api::User>(sample_message()), tl::TlError);
}

// textBold(textBold(...)) nested far deeper than any real message.
TEST(TlMalformed, DeepNestingIsBounded) {
  tl::Writer w;
  for (int i = 0; i < 100000; ++i) w.write_u32(api::textBold::ID);
  w.write_u32(api::textEmpty::ID);
  EXPECT_EQ(decode_error(w.data()), Kind::limit_exceeded);

  tl::Writer ok;
  for (int i = 0; i < 50; ++i) ok.write_u32(api::textBold::ID);
  ok.write_u32(api::textEmpty::ID);
  EXPECT_NO_THROW(tl::decode(ok.data()));
  EXPECT_EQ(decode_error(ok.data(), {.max_depth = 20}), Kind::limit_exceeded);
}

TEST(TlMalformed, BadGzip) {
  // Not gzip at all.
  tl::Writer garbage;
  garbage.write_u32(tl::kGzipPackedId);
  garbage.write_bytes(from_hex("00112233445566778899"));
  EXPECT_EQ(decode_error(garbage.data()), Kind::bad_gzip);

  // Gzip cut short.
  const tl::Bytes pong = tl::serialize(mt::pong{});
  tl::Bytes packed = tl::gzip(pong);
  packed.resize(packed.size() / 2);
  tl::Writer cut;
  cut.write_u32(tl::kGzipPackedId);
  cut.write_bytes(packed);
  EXPECT_EQ(decode_error(cut.data()), Kind::bad_gzip);

  // A bomb: 16 MiB of zeros in about 16 KiB, refused at the limit.
  tl::Writer bomb;
  mt::write_gzip_packed(bomb, tl::Bytes(16u << 20, 0));
  EXPECT_LT(bomb.size(), 40000u);
  EXPECT_EQ(decode_error(bomb.data(), {.max_inflated_size = 1u << 20}), Kind::limit_exceeded);

  // gzip_packed inside gzip_packed.
  tl::Writer inner;
  mt::write_gzip_packed(inner, pong);
  tl::Writer outer;
  mt::write_gzip_packed(outer, inner.data());
  EXPECT_EQ(decode_error(outer.data()), Kind::limit_exceeded);
  tl::Writer once;
  mt::write_gzip_packed(once, pong);
  EXPECT_TRUE(tl::is<mt::pong>(*tl::decode(once.data())));
}

TEST(TlMalformed, ContainerFraming) {
  auto read = [](const tl::Bytes& bytes) {
    tl::Reader r(bytes);
    r.expect_id(tl::kMsgContainerId, "msg_container");
    return mt::read_msg_container(r);
  };
  // Length not a multiple of 4.
  EXPECT_THROW(read(from_hex("DCF8F173 01000000 0100000000000000 01000000 03000000 AABBCC00")),
               tl::TlError);
  // Length past the end.
  EXPECT_THROW(read(from_hex("DCF8F173 01000000 0100000000000000 01000000 40000000 C5737734")),
               tl::TlError);
  // Count larger than the data can hold.
  EXPECT_THROW(read(from_hex("DCF8F173 FFFFFF00")), tl::TlError);
  // A container inside a container.
  EXPECT_THROW(read(from_hex("DCF8F173 01000000 0100000000000000 01000000 08000000 "
                             "DCF8F173 00000000")),
               tl::TlError);
}
